// The exit statuses as --help, the README and the manual page give them, held against the
// one table in pc/status.h: every status there, each with what it means, and no other.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "pc/status.h"

namespace {

// A word that each document's line for the status must hold.
const std::map<int, std::string> kMeaning = {
    {STATUS_OK, "printed"},       {STATUS_WINDOW, "window"},  {STATUS_DEVICE, "device"},
    {STATUS_PRINTER, "printer"},  {STATUS_SERIAL, "serial"},  {STATUS_USAGE, "command line"},
    {STATUS_LIST, "list"},        {STATUS_FILE, "file"},      {STATUS_OUTPUT, "standard output"},
    {STATUS_NO_MEMORY, "memory"},
};

// A path that cannot be opened gives an empty string, not an error. The parsers then find no
// section in it, and the test reports that the document has no status table.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string lower(std::string s)
{
    // std::tolower is undefined for negative values other than EOF, so the lambda takes each byte
    // as unsigned char. UTF-8 bytes in the README would otherwise reach it as negative numbers
    // where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return s;
}

std::string help_text()
{
    std::string out;
    // popen hands the string to a shell, so the variable is set for this one run alone, and the
    // single quotes keep a path with spaces in one piece. The pipe carries standard output; help
    // written to standard error would leave the result empty.
    FILE *p = popen("SHEAFOUT_VIDEO=bogus '" SHEAFOUT_BIN "' --help", "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The help's "Exit status:" paragraph: "N meaning" items separated by commas.
std::map<int, std::string> from_help(const std::string &help)
{
    std::map<int, std::string> found;
    size_t at = help.find("Exit status:");
    if (at == std::string::npos)
        return found;
    size_t end = at;
    // The paragraph goes on as long as the next line starts with a space. In "Exit status: 0
    // printed,\n  1 window\n\nNext" the first newline is passed over, and the second, followed by
    // another newline, ends it.
    while ((end = help.find('\n', end + 1)) != std::string::npos && end + 2 < help.size() && help[end + 1] == ' ')
        ;
    // 12 is the length of "Exit status:", so the text starts just behind the colon.
    std::string para = help.substr(at + 12, end == std::string::npos ? std::string::npos : end - at - 12);
    std::replace(para.begin(), para.end(), '\n', ' ');
    // An item starts at the beginning or after a comma, so a number inside a meaning opens no new
    // item, but a meaning cannot hold a comma. " 0 printed, 2 device" gives 0 with "printed" and 2
    // with "device".
    std::regex item(R"((?:^|,)\s*(\d+)\s+([^,]*))");
    for (auto it = std::sregex_iterator(para.begin(), para.end(), item); it != std::sregex_iterator(); ++it)
        found[std::stoi((*it)[1])] = (*it)[2];
    return found;
}

// The README's table under its "Exit status" heading: "| N | meaning |" rows.
std::map<int, std::string> from_readme(const std::string &readme)
{
    std::map<int, std::string> found;
    std::smatch m;
    // The heading may have any level and any case, but it needs a newline on both sides, so it
    // cannot be the very first line of the text.
    if (!std::regex_search(readme, m, std::regex(R"(\n#+ *Exit status[^\n]*\n)", std::regex::icase)))
        return found;
    std::istringstream rest(m.suffix().str());
    std::string line;
    bool in_table = false;
    // The number may stand in backquotes. The header row and the dashes below it have no digits in
    // the first cell, so they are passed over without ending the table.
    std::regex row(R"(^\|\s*`?(\d+)`?\s*\|(.*)\|\s*$)");
    while (std::getline(rest, line)) {
        if (line.rfind("#", 0) == 0)
            break;
        // Text between the heading and the table is skipped; once a row has been seen, the first
        // line without a bar ends the table, so a later table in the same section is not read.
        if (line.rfind("|", 0) != 0) {
            if (in_table)
                break;
            continue;
        }
        in_table = true;
        std::smatch r;
        if (std::regex_match(line, r, row))
            found[std::stoi(r[1])] = r[2];
    }
    return found;
}

// The manual page's EXIT STATUS section: ".TP", ".B N", then the meaning.
std::map<int, std::string> from_manual(const std::string &page)
{
    std::map<int, std::string> found;
    size_t at = page.find("\n.SH EXIT STATUS");
    if (at == std::string::npos)
        return found;
    // The search starts one past the section's own newline, or it would find this same heading
    // again and cut the section to nothing.
    size_t end = page.find("\n.SH ", at + 1);
    std::istringstream section(page.substr(at, end == std::string::npos ? std::string::npos : end - at));
    std::string line;
    // -1 means that no numbered tag is open, so the heading line and any introduction are dropped.
    int status = -1;
    std::regex tag(R"(^\.B\s+(\d+)\s*$)");
    while (std::getline(section, line)) {
        std::smatch m;
        if (line.rfind(".TP", 0) == 0)
            status = -1;
        else if (std::regex_match(line, m, tag))
            status = std::stoi(m[1]);
        else if (status >= 0)
            found[status] += line + " ";
    }
    return found;
}

// The text is fetched through a function pointer, so the program runs and the files are read when
// a test runs, not when the suite is registered. Lambdas used here must capture nothing.
struct Document {
    const char *name;
    std::map<int, std::string> (*statuses)();
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of Document; without
// it a failing case would be shown as raw bytes.
void PrintTo(const Document &d, std::ostream *os) { *os << d.name; }

class StatusTable : public ::testing::TestWithParam<Document> {};

TEST_P(StatusTable, NamesEveryStatusWithItsMeaning)
{
    std::map<int, std::string> found = GetParam().statuses();
    ASSERT_FALSE(found.empty()) << GetParam().name << " has no status table";
    // The presence check has to come first and has to end the test: found[...] on a missing status
    // would insert an empty meaning. The second loop goes the other way and catches numbers that
    // the table lacks.
    for (const auto &s : kMeaning) {
        ASSERT_TRUE(found.count(s.first)) << GetParam().name << " lacks status " << s.first;
        EXPECT_NE(lower(found[s.first]).find(s.second), std::string::npos)
            << GetParam().name << ": status " << s.first << " is \"" << found[s.first] << "\", not about "
            << s.second;
    }
    for (const auto &f : found)
        EXPECT_TRUE(kMeaning.count(f.first)) << GetParam().name << " gives status " << f.first
                                             << ", which the program never has";
}

INSTANTIATE_TEST_SUITE_P(
    Documents, StatusTable,
    ::testing::Values(Document{"help", [] { return from_help(help_text()); }},
                      Document{"README", [] { return from_readme(slurp(SOURCE_DIR "/README.md")); }},
                      Document{"manual", [] { return from_manual(slurp(SOURCE_DIR "/doc/sheafout.1.in")); }}),
    [](const ::testing::TestParamInfo<Document> &i) { return std::string(i.param.name); });

// The help fits an 80 by 25 terminal with its prompt: at most 22 lines of at most 79 columns.
TEST(Help, FitsOneScreen)
{
    std::string help = help_text();
    ASSERT_FALSE(help.empty());
    std::istringstream lines(help);
    std::string line;
    int count = 0;
    // getline drops the newline, so the size is the width of the line in bytes. Tabs are refused
    // because one counts as a single character here but can fill up to eight columns.
    while (std::getline(lines, line)) {
        count++;
        EXPECT_LE(line.size(), 79u) << "line " << count << ": " << line;
        EXPECT_EQ(line.find('\t'), std::string::npos) << "line " << count << ": " << line;
    }
    EXPECT_LE(count, 22) << help;
}

} // namespace
