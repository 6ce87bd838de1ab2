// One file: what the progress window shows, the error screen, the dump, the page limit.
#include <unistd.h>

#include "job_fixture.h"

namespace {

// Runs the job from inside the test's folder, so that names are short and known.
class FileJob : public JobTest {
protected:
    int run_here(const std::vector<std::string> &args)
    {
        char cwd[4096];
        EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
        EXPECT_EQ(chdir(dir.c_str()), 0);
        int status = run(args);
        EXPECT_EQ(chdir(cwd), 0);
        return status;
    }
    // Keeps the last screen seen while the progress window was open, looking at every 64th
    // machine call so that long waits stay cheap.
    void watch_progress()
    {
        pcm::set_call_hook([this] {
            if (++calls % 64 != 0)
                return;
            if ((pcm::cell(1, 12) & 0xFF) != ' ' || (pcm::cell(1, 2) & 0xFF) != ' ')
                for (int r = 0; r < 25; r++)
                    shot[r] = pcm::row_text(r);
        });
    }
    unsigned calls = 0;
    void TearDown() override
    {
        pcm::set_call_hook(nullptr);
        JobTest::TearDown();
    }
    std::string shot[25];
};

uint8_t ch(int r, int c) { return pcm::cell(r, c) & 0xFF; }

TEST_F(FileJob, ProgressWindowShowsNameTotalAndPagesPrinted)
{
    file("report.txt", "1\r\n2\r\n3\r\n");
    watch_progress();
    EXPECT_EQ(run_here({"report.txt", "1", "1"}), 0);
    EXPECT_EQ(shot[1].substr(12, 10), "Printing: ");
    EXPECT_EQ(shot[2].substr(12, 36), std::string(13, ' ') + "report.txt" + std::string(13, ' '));
    EXPECT_EQ(shot[4].substr(12, 29), "Total Pages     Pages Printed");
    EXPECT_EQ(shot[6].substr(12, 36), "    3               3               ");
    for (int r : {3, 5})
        EXPECT_EQ(shot[r].substr(12, 36), std::string(36, ' '));
}

TEST_F(FileJob, WindowsHaveTheirFramesAndAttributes)
{
    file("report.txt", "1\r\n");
    struct Shot : pcm::Printer {
        std::vector<uint16_t> cells;
        bool write(const uint8_t *, size_t) override
        {
            if (cells.empty())
                for (int r = 0; r < 25; r++)
                    for (int c = 0; c < 80; c++)
                        cells.push_back(pcm::cell(r, c));
            return true;
        }
    };
    auto shot_printer = std::make_shared<Shot>();
    pcm::set_printer(shot_printer);
    EXPECT_EQ(run_here({"report.txt", "P"}), 0);
    ASSERT_EQ(shot_printer->cells.size(), 2000u);
    auto at = [&](int r, int c) { return shot_printer->cells[r * 80 + c]; };
    struct Corner {
        int r, c;
        uint8_t ch;
    };
    for (Corner k : {Corner{0, 10, 0xC9}, Corner{0, 49, 0xBB}, Corner{7, 49, 0xBC},
                     Corner{7, 10, 0xC8}, Corner{9, 0, 0xDA}, Corner{9, 79, 0xBF},
                     Corner{22, 79, 0xD9}, Corner{22, 0, 0xC0}})
        EXPECT_EQ(at(k.r, k.c) & 0xFF, k.ch) << k.r << "," << k.c;
    EXPECT_EQ(at(0, 11) & 0xFF, 0xCD);
    EXPECT_EQ(at(3, 10) & 0xFF, 0xBA);
    EXPECT_EQ(at(15, 0) & 0xFF, 0xB3);
    EXPECT_EQ(at(1, 12), 0x1700 | 'P') << "attribute index 1 on a colour screen";
    EXPECT_EQ(at(2, 25), 0x1F00 | 'r') << "the name in attribute index 3";
    EXPECT_EQ(at(10, 2), 0x1700 | '1') << "the echo of the line, inside border and margin";
    EXPECT_EQ(ch(0, 10), ' ') << "the screen is put back afterwards";
}

TEST_F(FileJob, FileThatCannotBeOpenedShowsTheErrorAndWaitsForAKey)
{
    watch_progress();
    pcm::key_at(pcm::now_us() + 2000000, 0x1C0D); // pressed while the prompt waits
    pc_regs r = {};
    r.ax = 0x0200;
    r.dx = 0x0507;
    pc_int(0x10, &r);
    pcm::clear_logs();
    EXPECT_EQ(run_here({"nothere.txt", "1"}), 0);
    EXPECT_EQ(shot[1].substr(12, 36), "Error opening:" + std::string(22, ' '));
    EXPECT_EQ(shot[2].substr(12, 36), std::string(36, ' '));
    EXPECT_EQ(shot[3].substr(12, 11), "nothere.txt");
    EXPECT_EQ(shot[4].substr(12, 36), std::string(36, ' '));
    EXPECT_EQ(shot[5].substr(12, 26), "Press any key to proceed..");
    EXPECT_EQ(pcm::keys_waiting(), 0);
    for (auto &call : pcm::int_log())
        EXPECT_FALSE(call.n == 0x21 && (call.in.ax >> 8) == 0x25) << "the port is never opened";
    EXPECT_EQ(ch(1, 12), ' ');
    EXPECT_EQ(pcm::memory()[pcm::linear(0x40, 0x51)], 5) << "cursor row put back";
    EXPECT_EQ(pcm::memory()[pcm::linear(0x40, 0x50)], 7) << "cursor column put back";
}

TEST_F(FileJob, EmptyFileShowsZeroPagesAndStillCyclesThePort)
{
    file("empty.txt", "");
    watch_progress();
    EXPECT_EQ(run_here({"empty.txt", "1"}), 0);
    EXPECT_EQ(shot[6].substr(12, 36), "    0" + std::string(31, ' '));
    int hooks = 0;
    for (auto &call : pcm::int_log())
        if (call.n == 0x21 && call.in.ax == 0x250C)
            hooks++;
    EXPECT_EQ(hooks, 2) << "vector hooked at open and put back at close";
    EXPECT_TRUE(pcm::scripted_line(0)->captured.empty());
    EXPECT_EQ(pcm::uart_regs(0).mcr, 0x01);
}

TEST_F(FileJob, DebugDumpsThePageTableBeforePrinting)
{
    file("d.txt", "0123456789\r\n0123456789\r\n0123456789\r\n");
    EXPECT_EQ(run_here({"d.txt", "N", "1", "debug"}), 0);
    EXPECT_EQ(out, "\npage_cnt = 3\n\n1 0 1\n2 c 1\n3 18 1");
}

TEST_F(FileJob, PageTableStopsAt1200Pages)
{
    std::string text, expected;
    for (int i = 1; i <= 1201; i++)
        text += std::to_string(i) + "\r\n";
    for (int i = 1200; i >= 1; i--)
        expected += std::to_string(i) + "\r\r\f";
    file("big.txt", text);
    watch_progress();
    EXPECT_EQ(run_here({"big.txt", "1", "1"}), 0);
    EXPECT_EQ(shot[6].substr(12, 24), "    1200            1200");
    std::string got;
    for (auto &b : pcm::scripted_line(0)->captured)
        got += (char)b.value;
    EXPECT_EQ(got, expected);
}

TEST_F(FileJob, NameOver30CharactersWidensTheWindowForTheRestOfTheRun)
{
    std::string n30 = std::string(26, 'a') + ".txt", n31 = std::string(27, 'b') + ".txt";
    file(n30, "x\r\n");
    file(n31, "y\r\n");
    file("s.txt", "z\r\n");
    file("files.lst", n30 + "\r\n" + n31 + "\r\ns.txt\r\n");
    struct Corners : pcm::Printer {
        std::vector<int> left;
        bool write(const uint8_t *d, size_t) override
        {
            if (d[0] != '\r')
                for (int c = 0; c < 80; c++)
                    if ((pcm::cell(0, c) & 0xFF) == 0xC9) {
                        left.push_back(c);
                        break;
                    }
            return true;
        }
    };
    auto corners = std::make_shared<Corners>();
    pcm::set_printer(corners);
    EXPECT_EQ(run_here({"@files.lst", "P"}), 0);
    EXPECT_EQ(corners->left, (std::vector<int>{10, 0, 0}));
}

} // namespace

namespace {

// A device that yields NUL lines for ever ends like an empty file instead of hanging.
TEST_F(FileJob, EndlessNulSourceEndsTheScan)
{
    EXPECT_TRUE(scan_all("/dev/zero", 57).empty());
    EXPECT_EQ(run_here({"/dev/zero", "P"}), 0);
    EXPECT_TRUE(pcm::printed().empty());
}

} // namespace
