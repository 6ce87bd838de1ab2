// cups_printer.cpp - "cups:NAME" as the printer device: a raw job on a queue of the print
// system, through libcups; "cups:" alone is the user's default queue, as lp picks it (LPDEST,
// PRINTER, lpoptions, the server's default).
//
// The job is created when the command line is accepted, so that an unknown queue, a server
// that cannot be reached or a queue that refuses jobs ends the program before any window,
// naming the queues there are. The library's calls block, so the bytes leave beside the
// program: the shared buffer hands them to a non-blocking pipe, and a thread of the printer's
// own reads the pipe and writes them into the job's document. A server that takes nothing
// fills the pipe, and the program sees a printer that is not ready. A byte counts as taken
// when the library has handed it to the server: what is still in the pipe, in the thread's
// hand or in the socket's send queue is not.
//
// A second thread asks the server for the queue's state every kWatchMs (kWaitMs once the last
// byte is sent) and for the job's, on a connection of its own: the queue's state and reasons
// in plain words go to the job's free row, or to stderr once per change when no screen is
// shown. A job that the queue cancels or aborts is a failure with the queue's reason.
//
// The user's abort (Escape, Ctrl-Break) cancels the job at once. After the last byte the
// document is closed and the program waits for the job to be printed ("completed"), saying
// the queue's state on stderr as it changes; Escape then leaves the job to the queue, and a
// job that is held or sits on a stopped queue is left to it at once.
#include <cups/cups.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pc/host/linux/printers/printer.h"
#include "pc/host/linux/process/process.h"
#include "pc/host/linux/terminal/terminal.h"
#include "pc/status.h"

namespace real {

namespace {

constexpr int kConnectMs = 10000; // to reach the server
constexpr double kAnswerS = 30.0; // for an answer to a request of the program's own
constexpr int kWatchMs = 2000;    // the queue's state is asked this often while the job is sent
constexpr int kWaitMs = 500;      // and this often while the program waits for it to be printed
constexpr size_t kNoteWidth = 33; // of the free row
constexpr size_t kChunk = 16384;  // the most the thread hands over in one write
constexpr int kSendBuffer = 32768; // the kernel's share of the bytes under way (it doubles it)

std::string server_name() {
    std::string s = cupsServer() ? cupsServer() : "localhost";
    return s[0] == '/' ? s : s + ":" + std::to_string(ippPort());
}

// A request of the program's own waits kAnswerS for the server, then gives up.
int give_up(http_t *, void *) { return 0; }
int keep_waiting(http_t *, void *abandon) { return !((std::atomic<bool> *)abandon)->load(); }

http_t *connect_server(std::string *why) {
    errno = 0;
    http_t *h = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectMs, nullptr);
    if (!h) {
        int e = errno;
        std::string name = server_name();
        if (!name.empty() && name[0] == '/' && access(name.c_str(), F_OK) != 0)
            e = errno; // a local socket that is not there says so
        *why = "cannot reach the print server '" + name + "': " + (e && e != EBADF ? strerror(e) : cupsLastErrorString());
        return nullptr;
    }
    httpSetTimeout(h, kAnswerS, give_up, nullptr);
    return h;
}

// A state reason in plain words ("" for one that says nothing to the user).
std::string plain_reason(std::string r) {
    for (const char *suffix : {"-error", "-warning", "-report"}) {
        size_t n = strlen(suffix);
        if (r.size() > n && r.compare(r.size() - n, n, suffix) == 0) {
            r.resize(r.size() - n);
            break;
        }
    }
    static const char *const words[][2] = {
        {"none", ""},
        {"cups-waiting-for-job-completed", ""},
        {"media-empty", "out of paper"},
        {"media-needed", "paper needed"},
        {"media-jam", "paper jam"},
        {"media-low", "paper low"},
        {"toner-empty", "out of toner"},
        {"toner-low", "toner low"},
        {"marker-supply-empty", "out of ink"},
        {"marker-supply-low", "ink low"},
        {"door-open", "door open"},
        {"cover-open", "cover open"},
        {"offline", "printer offline"},
        {"paused", "disabled"},
        {"shutdown", "shutting down"},
        {"connecting-to-device", "connecting to the printer"},
        {"timed-out", "printer not answering"},
        {"spool-area-full", "spool full"},
        {"output-area-full", "output tray full"},
        {"input-tray-missing", "paper tray missing"},
        {"moving-to-paused", "stopping"},
    };
    for (const auto &w : words)
        if (r == w[0])
            return w[1];
    for (char &c : r)
        if (c == '-')
            c = ' ';
    return r;
}

struct QueueState {
    int printer_state = 0; // IPP_PSTATE_*; 0: not known
    std::vector<std::string> reasons;
    std::string message;
    int job_state = 0; // IPP_JSTATE_*; 0: not known
    std::string job_reasons, job_message;
};

// The queue's state in plain words: "stopped, disabled, out of paper"; "" when all is well.
// Without the state: the reasons and the message alone.
std::string state_words(const QueueState &q, bool with_state = true) {
    std::vector<std::string> parts;
    if (with_state && q.printer_state == IPP_PSTATE_STOPPED)
        parts.push_back("stopped");
    for (const std::string &r : q.reasons) {
        std::string w = plain_reason(r);
        bool seen = w.empty();
        for (const std::string &p : parts)
            seen = seen || p == w;
        if (!seen)
            parts.push_back(w);
    }
    if (!parts.empty() && !q.message.empty())
        parts.push_back(q.message);
    std::string out;
    for (const std::string &p : parts)
        out += (out.empty() ? "" : ", ") + p;
    return out;
}

const char *job_state_word(int s) {
    switch (s) {
    case IPP_JSTATE_PENDING: return "pending";
    case IPP_JSTATE_HELD: return "held";
    case IPP_JSTATE_PROCESSING: return "printing";
    case IPP_JSTATE_STOPPED: return "stopped";
    case IPP_JSTATE_CANCELED: return "canceled";
    case IPP_JSTATE_ABORTED: return "aborted";
    case IPP_JSTATE_COMPLETED: return "completed";
    default: return "unknown";
    }
}

std::string keywords(ipp_attribute_t *a) {
    std::string out;
    for (int i = 0; a && i < ippGetCount(a); i++) {
        const char *v = ippGetString(a, i, nullptr);
        if (v && strcmp(v, "none") != 0)
            out += (out.empty() ? "" : ", ") + plain_reason(v);
    }
    return out;
}

// Asks the server for the queue's and the job's state: false when it cannot be had.
bool ask_state(http_t *http, const std::string &printer_uri, int job_id, QueueState *q) {
    static const char *const printer_attrs[] = {"printer-state", "printer-state-reasons", "printer-state-message"};
    ipp_t *req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri.c_str());
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, printer_attrs);
    ipp_t *res = cupsDoRequest(http, req, "/");
    if (!res || ippGetStatusCode(res) > IPP_STATUS_OK_CONFLICTING) {
        ippDelete(res);
        return false;
    }
    ipp_attribute_t *a;
    q->printer_state = (a = ippFindAttribute(res, "printer-state", IPP_TAG_ENUM)) ? ippGetInteger(a, 0) : 0;
    q->reasons.clear();
    if ((a = ippFindAttribute(res, "printer-state-reasons", IPP_TAG_KEYWORD)))
        for (int i = 0; i < ippGetCount(a); i++)
            q->reasons.push_back(ippGetString(a, i, nullptr));
    q->message = (a = ippFindAttribute(res, "printer-state-message", IPP_TAG_TEXT)) && ippGetString(a, 0, nullptr)
                     ? ippGetString(a, 0, nullptr)
                     : "";
    ippDelete(res);
    if (job_id <= 0)
        return true;
    static const char *const job_attrs[] = {"job-state", "job-state-reasons", "job-state-message"};
    req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri.c_str());
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, job_attrs);
    res = cupsDoRequest(http, req, "/jobs/");
    if (!res || ippGetStatusCode(res) > IPP_STATUS_OK_CONFLICTING) {
        ippDelete(res);
        return false;
    }
    q->job_state = (a = ippFindAttribute(res, "job-state", IPP_TAG_ENUM)) ? ippGetInteger(a, 0) : 0;
    q->job_reasons = keywords(ippFindAttribute(res, "job-state-reasons", IPP_TAG_KEYWORD));
    q->job_message = (a = ippFindAttribute(res, "job-state-message", IPP_TAG_TEXT)) && ippGetString(a, 0, nullptr)
                         ? ippGetString(a, 0, nullptr)
                         : "";
    ippDelete(res);
    return true;
}

std::mutex g_title_lock;
std::string g_title = "sheafout";

// ---- the cancel on the way out ----
// A signal that ends the program while the job is sent would leave a job without its
// document on the queue. The exit steps cancel it with a request made beforehand (HTTP and
// IPP bytes, the server's address), sent with system calls alone: they may run in a signal
// handler. Bounded: kExitCancelMs for the whole exchange.
constexpr int kExitCancelMs = 2000;
constexpr size_t kCancelBytes = 4096;

struct ExitCancel {
    struct sockaddr_storage addr;
    socklen_t addr_len = 0;
    char request[kCancelBytes];
    size_t length = 0;
};
ExitCancel g_exit_cancel;

// Waits for fd to be ready for events until the monotonic deadline (ms); async-signal-safe.
bool ready_by(int fd, short events, uint64_t until) {
    for (;;) {
        int64_t left = (int64_t)until - (int64_t)(host_us() / 1000);
        if (left <= 0)
            return false;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, (int)left);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

void cancel_on_exit(void *data) {
    auto *c = (const ExitCancel *)data;
    int saved = errno;
    uint64_t until = host_us() / 1000 + kExitCancelMs;
    int s = socket(c->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s >= 0) {
        bool on = connect(s, (const struct sockaddr *)&c->addr, c->addr_len) == 0 ||
                  (errno == EINPROGRESS && ready_by(s, POLLOUT, until));
        size_t done = 0;
        while (on && done < c->length) {
            ssize_t k = send(s, c->request + done, c->length - done, MSG_NOSIGNAL);
            if (k > 0)
                done += (size_t)k;
            else if (k < 0 && (errno == EAGAIN || errno == EINTR))
                on = ready_by(s, POLLOUT, until);
            else
                on = false;
        }
        // The server's answer: the request has been taken once it begins.
        char answer[512];
        if (on && ready_by(s, POLLIN, until) && recv(s, answer, sizeof answer, 0) < 0) {
        }
        ::close(s);
    }
    errno = saved;
}

ssize_t into_string(void *context, ipp_uchar_t *buffer, size_t bytes) {
    ((std::string *)context)->append((const char *)buffer, bytes);
    return (ssize_t)bytes;
}

// The request that cancels job_id, made now for the exit steps; false when it cannot be.
bool prepare_exit_cancel(http_t *http, const std::string &printer_uri, int job_id) {
    http_addr_t *a = httpGetAddress(http);
    if (!a || httpAddrLength(a) <= 0 || (size_t)httpAddrLength(a) > sizeof g_exit_cancel.addr)
        return false;
    ipp_t *req = ippNewRequest(IPP_OP_CANCEL_JOB);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri.c_str());
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    std::string body;
    ipp_state_t st;
    ippSetState(req, IPP_STATE_IDLE);
    while ((st = ippWriteIO(&body, into_string, 1, nullptr, req)) != IPP_STATE_DATA && st != IPP_STATE_ERROR) {
    }
    ippDelete(req);
    char host[256];
    if (st != IPP_STATE_DATA || !httpGetHostname(http, host, sizeof host))
        return false;
    std::string head = std::string("POST / HTTP/1.1\r\nHost: ") + host +
                       "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    if (head.size() + body.size() > kCancelBytes)
        return false;
    memcpy(&g_exit_cancel.addr, a, (size_t)httpAddrLength(a));
    g_exit_cancel.addr_len = (socklen_t)httpAddrLength(a);
    memcpy(g_exit_cancel.request, head.data(), head.size());
    memcpy(g_exit_cancel.request + head.size(), body.data(), body.size());
    g_exit_cancel.length = head.size() + body.size();
    return true;
}

struct CupsPrinter : StreamPrinter {
    cups_dest_t *dest = nullptr;
    cups_dinfo_t *info = nullptr;
    http_t *http = nullptr; // the job's document: the stream thread's once it runs
    int sock = -1;          // http's socket, to break a write that hangs
    int job_id = 0;
    std::string queue, printer_uri, job_name; // "office", its URI, "office-42"
    int pipe_in = -1;                         // the stream thread's end of the pipe
    bool on_screen = false;                   // the state goes to the free row, not to stderr

    std::thread stream, watch;
    uint64_t piped = 0;                 // put into the pipe (main thread)
    std::atomic<bool> abandon{false};   // the document is not to be finished
    std::atomic<bool> streamed{false};  // the stream thread has ended
    std::atomic<uint64_t> sent{0};      // bytes taken by the server
    std::string stream_error;           // why the stream ended early; read after streamed

    std::mutex lock; // the watcher's findings
    std::condition_variable wake;
    bool stop_watch = false;
    int watch_ms = kWatchMs;
    QueueState state;
    bool state_known = false;
    uint64_t asked = 0;    // questions begun so far
    uint64_t answered = 0; // the number of the question whose answer state holds
    std::string note_text;  // for the free row
    bool note_new = false;  // not yet taken by the job
    std::atomic<bool> say{false}; // the watcher says the state on stderr
    std::string note_taken; // the job's copy (main thread)
    std::atomic<int> ended_state{0}; // the job was canceled or aborted by the queue while sent

    bool canceled = false; // by the program (main thread)
    int exit_slot = -1;    // the exit steps cancel the job while its document is not whole

    void no_exit_cancel() {
        drop_undo(exit_slot);
        exit_slot = -1;
    }

    ~CupsPrinter() override {
        finish(0);
        end_threads();
        no_exit_cancel();
        if (info)
            cupsFreeDestInfo(info);
        if (dest)
            cupsFreeDests(1, dest);
    }

    std::string id() const { return job_name; }

    // ---- the stream thread ----
    void run_stream() {
        std::unique_ptr<uint8_t[]> chunk(new uint8_t[kChunk]);
        for (;;) {
            ssize_t n = ::read(pipe_in, chunk.get(), kChunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                stream_error = std::string("the pipe to the print queue failed: ") + strerror(errno);
                break;
            }
            if (abandon)
                break;
            if (n == 0) {
                if (cupsFinishDestDocument(http, dest, info) > IPP_STATUS_OK_CONFLICTING)
                    stream_error = std::string("the print server did not take the job's end: ") +
                                   cupsLastErrorString();
                break;
            }
            wake_idle(); // room in the pipe: a program that waits for it goes on now
            http_status_t st = cupsWriteRequestData(http, (const char *)chunk.get(), (size_t)n);
            if (st == HTTP_STATUS_CONTINUE && httpFlushWrite(http) < 0)
                st = HTTP_STATUS_ERROR;
            if (st != HTTP_STATUS_CONTINUE) {
                if (!abandon)
                    stream_error = std::string("the print server stopped taking the job: ") +
                                   (st == HTTP_STATUS_ERROR ? strerror(httpError(http) ? httpError(http) : EIO)
                                                            : httpStatus(st));
                break;
            }
            sent += (uint64_t)n;
        }
        streamed = true;
        wake_idle();
    }

    // ---- the watcher thread ----
    void run_watch() {
        std::string why;
        http_t *h = nullptr;
        std::unique_lock<std::mutex> l(lock);
        while (!stop_watch) {
            uint64_t question = ++asked;
            l.unlock();
            if (!h)
                h = connect_server(&why);
            QueueState q;
            bool got = h && ask_state(h, printer_uri, job_id, &q);
            if (!got && h) { // once more on a fresh connection: the server may have closed it
                httpClose(h);
                h = connect_server(&why);
                got = h && ask_state(h, printer_uri, job_id, &q);
            }
            l.lock();
            if (got) {
                take_state(q);
                answered = question;
            }
            if (stop_watch)
                break;
            wake.wait_for(l, std::chrono::milliseconds(watch_ms));
        }
        l.unlock();
        if (h)
            httpClose(h);
    }

    // Under lock.
    void take_state(const QueueState &q) {
        std::string words = state_words(q);
        if (!state_known || words != state_words(state)) {
            std::string row = words.empty() ? "" : "Queue: " + words;
            if (row.size() > kNoteWidth)
                row = row.substr(0, kNoteWidth - 3) + "...";
            note_text = row;
            note_new = true;
            if (say && !words.empty())
                report("print queue '" + queue + "': " + words);
        }
        if ((q.job_state == IPP_JSTATE_CANCELED || q.job_state == IPP_JSTATE_ABORTED) && !ended_state)
            ended_state = q.job_state;
        state = q;
        state_known = true;
        wake_idle();
    }

    QueueState state_now(uint64_t *answer = nullptr) {
        std::lock_guard<std::mutex> l(lock);
        if (answer)
            *answer = answered;
        return state;
    }

    void end_threads() {
        {
            std::lock_guard<std::mutex> l(lock);
            stop_watch = true;
        }
        wake.notify_all();
        if (watch.joinable())
            watch.join();
        if (stream.joinable()) {
            abandon = true;
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
            if (sock >= 0)
                shutdown(sock, SHUT_RDWR);
            stream.join();
        }
        if (pipe_in >= 0)
            ::close(pipe_in);
        pipe_in = -1;
        if (http)
            httpClose(http);
        http = nullptr;
    }

    // ---- the shared buffer's parts ----
    size_t queued() override { return queued_bytes(); }
    ssize_t put(const uint8_t *data, size_t n) override {
        ssize_t k = StreamPrinter::put(data, n);
        if (k > 0)
            piped += (uint64_t)k;
        return k;
    }
    // What the pipe and the stream thread hold: put in less taken by the server, never a
    // pipe's content alone, which is 0 while the thread holds what it has just read.
    size_t queued_bytes() {
        size_t q = 0;
        uint64_t taken = sent;
        if (pipe_in >= 0 && piped > taken)
            q = (size_t)(piped - taken);
        int n = 0;
        if (sock >= 0 && !streamed && ioctl(sock, SIOCOUTQ, &n) == 0 && n > 0)
            q += (size_t)n;
        return q;
    }

    // The queue canceled or aborted the job, or the stream ended early: a failure.
    void check_queue() {
        if (bad || canceled)
            return;
        if (int s = ended_state.load()) {
            QueueState q = state_now();
            std::string why = !q.job_message.empty() ? q.job_message : q.job_reasons;
            fail("job " + id() + " was " + job_state_word(s) + " by the print queue" + (why.empty() ? "" : ": " + why));
        } else if (streamed && !done) {
            fail("job " + id() + ": " + (stream_error.empty() ? "the print server ended the job" : stream_error));
        }
    }

    bool ready() override {
        check_queue();
        return fd >= 0 && !bad;
    }
    void after_pump() override { check_queue(); }

    long offer(const uint8_t *data, size_t n) override {
        if (canceled)
            return (long)n; // the job is gone: what the program still says goes nowhere
        return StreamPrinter::offer(data, n);
    }
    bool drained() override {
        if (canceled)
            return true;
        pump();
        return bad || (used == 0 && queued_bytes() == 0);
    }

    const char *note(bool again) override {
        std::lock_guard<std::mutex> l(lock);
        if (!note_new && !again)
            return nullptr;
        note_new = false;
        note_taken = note_text;
        return note_taken.c_str();
    }

    // Cancels the job on a connection of its own; the stream thread is ended first.
    bool cancel_job(std::string *why) {
        canceled = true;
        end_threads();
        no_exit_cancel();
        http_t *h = connect_server(why);
        if (!h)
            return false;
        ipp_status_t st = cupsCancelDestJob(h, dest, job_id);
        if (st > IPP_STATUS_OK_CONFLICTING)
            *why = cupsLastErrorString() ? cupsLastErrorString() : ippErrorString(st);
        httpClose(h);
        return st <= IPP_STATUS_OK_CONFLICTING;
    }

    // The queue prints a job once its document is whole: canceled now, none of it prints.
    bool aborted() override {
        if (canceled || done)
            return false;
        std::string why;
        bool taken_back = cancel_job(&why);
        if (taken_back)
            report("job " + id() + " canceled (Escape): none of it prints");
        else
            report("job " + id() + " could not be canceled: " + why + "; `cancel " + id() + "` removes it");
        head = used = 0;
        return taken_back;
    }

    size_t pending() { return used + queued_bytes(); }

    bool finish(int status) override {
        if (done)
            return !bad;
        check_queue();
        size_t left = canceled ? 0 : pending();
        bool dropped;
        finish_start(status, &dropped); // says the buffered bytes when status is not 0
        if (canceled)
            return !bad;
        (void)status;
        if (bad || dropped || left > 0 || ended_state) {
            // Not all of it reached the queue: half a job is not printed.
            std::string why;
            if (ended_state) {
                end_threads();
                no_exit_cancel();
                return !bad;
            }
            if (cancel_job(&why))
                report("job " + id() + " canceled: the print queue did not get all of it" +
                       (left ? " (" + std::to_string(left) + " bytes short)" : std::string()) +
                       ", so none of its pages print, counted or not");
            else
                report("job " + id() + " could not be canceled: " + why + "; `cancel " + id() + "` removes it");
            return !bad;
        }
        if (sent == 0 && queued_bytes() == 0) { // nothing was printed: no empty job is left behind
            std::string why;
            cancel_job(&why);
            return !bad;
        }
        // The end of the document: the thread sends what the pipe holds, then closes it.
        ::close(fd);
        fd = -1;
        auto streamed_all = [this] { return streamed.load(); };
        int w = wait_or_escape(streamed_all, kAnnounceMs);
        if (w == 0) {
            report("waiting for the rest of job " + id() + " to reach the print queue (Escape cancels it)");
            flush_reports();
            w = wait_or_escape(streamed_all, -1);
        }
        if (w < 0) {
            std::string why;
            if (cancel_job(&why))
                report("job " + id() + " canceled (Escape): none of it prints");
            else
                report("job " + id() + " could not be canceled: " + why + "; `cancel " + id() + "` removes it");
            return !bad;
        }
        stream.join();
        no_exit_cancel(); // the job is whole: what ends the program now leaves it to the queue
        if (!stream_error.empty()) {
            fail("job " + id() + ": " + stream_error);
            end_threads();
            return !bad;
        }
        return wait_printed();
    }

    // After the last byte: until the job is printed, or left to the queue.
    bool wait_printed() {
        say = true;
        uint64_t since;
        {
            std::lock_guard<std::mutex> l(lock);
            watch_ms = kWaitMs;
            state_known = false; // what the screen showed is said again here
            since = asked; // the questions after this one were asked after the document's end
        }
        wake.notify_all();
        std::string left_why;
        auto over = [&] {
            uint64_t answer;
            QueueState q = state_now(&answer);
            if (answer <= since)
                return false;
            if (q.job_state >= IPP_JSTATE_CANCELED)
                return true;
            if (q.job_state == IPP_JSTATE_HELD) {
                left_why = "it is held";
                return true;
            }
            if (q.job_state == IPP_JSTATE_PENDING && q.printer_state == IPP_PSTATE_STOPPED) {
                left_why = "the queue is stopped";
                return true;
            }
            return false;
        };
        int w = wait_or_escape(over, kAnnounceMs);
        if (w == 0) {
            report("waiting for job " + id() + " to be printed (Escape leaves it to the queue)");
            flush_reports();
            w = wait_or_escape(over, -1);
        }
        end_threads();
        QueueState q = state_now();
        if (w < 0 || !left_why.empty()) {
            report("job " + id() + " left to the queue" + (left_why.empty() ? "" : " (" + left_why + ")") +
                   ": `cancel " + id() + "` removes it");
            return !bad;
        }
        if (q.job_state != IPP_JSTATE_COMPLETED) {
            std::string why = !q.job_message.empty() ? q.job_message : q.job_reasons;
            fail("job " + id() + " was " + job_state_word(q.job_state) + " by the print queue" +
                 (why.empty() ? "" : ": " + why));
        }
        return !bad;
    }
};

// The queues the server has, for a report: "office, stall" or "none".
std::string queue_names(http_t *http) {
    cups_dest_t *dests = nullptr;
    int n = cupsGetDests2(http, &dests);
    std::string out;
    for (int i = 0; i < n; i++)
        out += std::string(out.empty() ? "" : ", ") + dests[i].name + (dests[i].instance ? std::string("/") + dests[i].instance : "");
    cupsFreeDests(n, dests);
    return out.empty() ? "none" : out;
}

std::string base_name(const std::string &path) {
    std::string name = path;
    if (!name.empty() && name[0] == '@')
        name.erase(0, 1);
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos && slash + 1 < name.size())
        name.erase(0, slash + 1);
    return name.empty() ? "sheafout" : name;
}

} // namespace

void set_job_title(const char *name) {
    std::lock_guard<std::mutex> l(g_title_lock);
    g_title = base_name(name ? name : "");
}

std::shared_ptr<HostPrinter> open_queue(const std::string &setting, std::string *error) {
    std::string name = setting.substr(5), instance;
    size_t slash = name.find('/');
    if (slash != std::string::npos) {
        instance = name.substr(slash + 1);
        name.resize(slash);
    }
    http_t *http = connect_server(error);
    if (!http)
        return nullptr;
    cups_dest_t *dest = cupsGetNamedDest(http, name.empty() ? nullptr : name.c_str(),
                                         instance.empty() ? nullptr : instance.c_str());
    if (!dest) {
        std::string which;
        if (!name.empty()) {
            which = "no print queue '" + setting.substr(5) + "'";
        } else {
            const char *lpdest = getenv("LPDEST"), *printer = getenv("PRINTER");
            if (lpdest && *lpdest)
                which = std::string("no print queue '") + lpdest + "' (LPDEST)";
            else if (printer && *printer)
                which = std::string("no print queue '") + printer + "' (PRINTER)";
            else
                which = "no default print queue (LPDEST, PRINTER, lpoptions or the server names one)";
        }
        *error = "the printer (SHEAFOUT_PRN) '" + setting + "': " + which + " on the print server '" +
                 server_name() + "'; its queues: " + queue_names(http);
        httpClose(http);
        return nullptr;
    }
    auto p = std::make_shared<CupsPrinter>();
    p->dest = dest;
    p->http = http;
    p->sock = httpGetFd(http);
    // The document's writes wait for the server as long as the program does: the job's own
    // waits decide (the notice, Escape, the end of a file's bound), as for every printer.
    httpSetTimeout(http, kAnswerS, keep_waiting, &p->abandon);
    int size = kSendBuffer;
    setsockopt(p->sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    p->queue = dest->name;
    p->what = "print queue (SHEAFOUT_PRN) '" + p->queue + "'";
    const char *uri = cupsGetOption("printer-uri-supported", dest->num_options, dest->options);
    p->info = cupsCopyDestInfo(http, dest);
    if (!p->info || !uri) {
        *error = "the " + p->what + ": the print server '" + server_name() + "' says nothing of it: " +
                 cupsLastErrorString();
        return nullptr;
    }
    p->printer_uri = uri;
    std::string title;
    {
        std::lock_guard<std::mutex> l(g_title_lock);
        title = g_title;
    }
    if (cupsCreateDestJob(http, dest, p->info, &p->job_id, title.c_str(), 0, nullptr) > IPP_STATUS_OK_CONFLICTING ||
        p->job_id <= 0) {
        *error = "the " + p->what + " takes no job: " + cupsLastErrorString();
        return nullptr;
    }
    p->job_name = p->queue + "-" + std::to_string(p->job_id);
    if (prepare_exit_cancel(http, p->printer_uri, p->job_id)) {
        p->exit_slot = add_undo(UndoWhen::commands, cancel_on_exit, &g_exit_cancel);
        if (p->exit_slot < 0) {
            *error = "the " + p->what + ": job " + p->job_name + " could not be cancelled on every way out: " +
                     undo_table_full();
            std::string why;
            p->cancel_job(&why);
            return nullptr;
        }
    }
    if (cupsStartDestDocument(http, dest, p->info, p->job_id, title.c_str(), CUPS_FORMAT_RAW, 0, nullptr, 1) !=
        HTTP_STATUS_CONTINUE) {
        *error = "the " + p->what + " takes no document for job " + p->job_name + ": " + cupsLastErrorString();
        std::string why;
        p->cancel_job(&why);
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        *error = "the " + p->what + ": cannot make a pipe: " + strerror(errno);
        std::string why;
        p->cancel_job(&why);
        return nullptr;
    }
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    p->pipe_in = fds[0];
    p->fd = fds[1];
    p->on_screen = terminal_open();
    p->say = !p->on_screen;
    CupsPrinter *raw = p.get();
    p->stream = start_host_thread([raw] { raw->run_stream(); });
    p->watch = start_host_thread([raw] { raw->run_watch(); });
    return p;
}

int list_queues() {
    std::string why;
    http_t *http = connect_server(&why);
    if (!http) {
        report(why);
        return STATUS_DEVICE;
    }
    cups_dest_t *dests = nullptr;
    int n = cupsGetDests2(http, &dests);
    if (n == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
        report("the print server '" + server_name() + "' gives no queues: " + cupsLastErrorString());
        httpClose(http);
        return STATUS_DEVICE;
    }
    cups_dest_t *def = cupsGetNamedDest(http, nullptr, nullptr);
    for (int i = 0; i < n; i++) {
        const cups_dest_t &d = dests[i];
        std::string name = std::string(d.name) + (d.instance ? std::string("/") + d.instance : "");
        QueueState q;
        const char *s = cupsGetOption("printer-state", d.num_options, d.options);
        q.printer_state = s ? atoi(s) : 0;
        if (const char *r = cupsGetOption("printer-state-reasons", d.num_options, d.options)) {
            std::string all = r;
            size_t at = 0;
            while (at <= all.size()) {
                size_t comma = all.find(',', at);
                q.reasons.push_back(all.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
                if (comma == std::string::npos)
                    break;
                at = comma + 1;
            }
        }
        if (const char *m = cupsGetOption("printer-state-message", d.num_options, d.options))
            q.message = m;
        const char *accepting = cupsGetOption("printer-is-accepting-jobs", d.num_options, d.options);
        std::string words = state_words(q, false);
        const char *state = q.printer_state == IPP_PSTATE_IDLE ? "idle"
                            : q.printer_state == IPP_PSTATE_PROCESSING ? "printing"
                            : q.printer_state == IPP_PSTATE_STOPPED ? "stopped"
                                                                    : "in an unknown state";
        bool is_default = def && strcmp(def->name, d.name) == 0 &&
                          (def->instance ? d.instance && strcmp(def->instance, d.instance) == 0 : !d.instance);
        printf("cups:%s%s is %s%s%s\n", name.c_str(), is_default ? " (default)" : "", state,
               accepting && strcmp(accepting, "false") == 0 ? ", rejecting jobs" : "",
               words.empty() ? "" : ("; " + words).c_str());
    }
    if (def)
        printf("default: cups:%s%s\n", def->name, def->instance ? (std::string("/") + def->instance).c_str() : "");
    else
        printf("no default queue\n");
    if (def)
        cupsFreeDests(1, def);
    cupsFreeDests(n, dests);
    httpClose(http);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        report(std::string("cannot write standard output: ") + strerror(errno));
        return STATUS_OUTPUT;
    }
    return STATUS_OK;
}

} // namespace real
