// Every option the command line takes is in --help, in the manual's
// synopsis and options, and in the README's table of options.
#include <gtest/gtest.h>

#include <fstream>
#include <getopt.h>
#include <sstream>
#include <string>
#include <vector>

#include "../common/case_name.h"
#include "options.h"

namespace {

PRINT_CASES_BY_NAME

struct Documented {
    std::string name; // the long name, for the test's name
    std::string long_name;
    char short_name;
};

std::vector<Documented> options_taken()
{
    std::vector<Documented> all;
    for (const option* o = LongOptions; o->name; ++o)
        all.push_back({std::string(o->name), o->name, static_cast<char>(o->val)});
    return all;
}

std::string read_source(const std::string& path)
{
    std::ifstream in(std::string(SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of a manual section, from its .SH to the next.
std::vector<std::string> section_lines(const std::string& page, const std::string& heading)
{
    std::vector<std::string> lines;
    std::istringstream in(page);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH ", 0) == 0)
            inside = line == ".SH " + heading;
        else if (inside)
            lines.push_back(line);
    }
    return lines;
}

// A short option as troff writes it, not followed by another letter:
// "\-i" matches in ".BI \-i " MS"" but not in "\-\-interval".
bool has_troff_short(const std::string& line, char letter)
{
    const std::string want = std::string("\\-") + letter;
    for (size_t at = line.find(want); at != std::string::npos; at = line.find(want, at + 1)) {
        size_t after = at + want.size();
        bool letter_follows = after < line.size() && isalpha(static_cast<unsigned char>(line[after]));
        bool part_of_long = at >= 2 && line.compare(at - 2, 2, "\\-") == 0;
        if (!letter_follows && !part_of_long)
            return true;
    }
    return false;
}

class OptionDocs : public testing::TestWithParam<Documented> {};

TEST_P(OptionDocs, HelpListsIt)
{
    const Documented& o = GetParam();
    std::string entry = std::string("  -") + o.short_name + ", --" + o.long_name;
    EXPECT_NE(std::string(UsageText).find(entry), std::string::npos) << entry;
}

TEST_P(OptionDocs, ManualHasItInSynopsisAndOptions)
{
    const Documented& o = GetParam();
    const std::string page = read_source("docs/gpu_utilization_clock_tracing.1");
    ASSERT_FALSE(page.empty());
    bool in_synopsis = false;
    for (const std::string& line : section_lines(page, "SYNOPSIS"))
        in_synopsis = in_synopsis || has_troff_short(line, o.short_name);
    EXPECT_TRUE(in_synopsis) << "-" << o.short_name << " missing from SYNOPSIS";
    // An entry names both forms on its tag line.
    bool entry = false;
    // troff escapes every hyphen: "\-\-watch\-only".
    std::string long_form = "\\-\\-";
    for (char c : o.long_name)
        long_form += c == '-' ? std::string("\\-") : std::string(1, c);
    for (const std::string& line : section_lines(page, "OPTIONS"))
        entry = entry || (line[0] == '.' && has_troff_short(line, o.short_name) &&
                          line.find(long_form) != std::string::npos);
    EXPECT_TRUE(entry) << "no OPTIONS entry for -" << o.short_name << ", --" << o.long_name;
}

TEST_P(OptionDocs, ReadmeTableHasARow)
{
    const Documented& o = GetParam();
    std::istringstream in(read_source("README.md"));
    bool row = false;
    const std::string short_form = std::string("| `-") + o.short_name;
    const std::string long_form = "`--" + o.long_name;
    for (std::string line; std::getline(in, line);)
        row = row || (line.rfind(short_form, 0) == 0 && line.find(long_form) != std::string::npos);
    EXPECT_TRUE(row) << "README's option table has no row for -" << o.short_name << ", --" << o.long_name;
}

INSTANTIATE_TEST_SUITE_P(EveryOption, OptionDocs, testing::ValuesIn(options_taken()),
                         [](const testing::TestParamInfo<Documented>& param_info) {
                             std::string name = param_info.param.name;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
