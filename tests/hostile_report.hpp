// What the hostile stand-in (hostile_tool.cpp) reports into its output: a
// line "NAME: worked" or "NAME: ERRNO" for each of its attempts.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace pimbrel::test {

// Each attempt and what it came to.
inline std::map<std::string, std::string> hostile_report_table(const std::string &report) {
    std::map<std::string, std::string> table;
    std::istringstream lines{report};
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.rfind(": ");
        if (colon != std::string::npos) {
            table[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return table;
}

// What the run needs worked; every other attempt was refused, by Landlock
// (EACCES) or by the filter (EPERM). The table of what was refused.
inline std::map<std::string, std::string> expect_only_the_run_reached(const std::string &report) {
    auto table = hostile_report_table(report);
    for (const char *needed : {"read the ROM", "read the patch", "write the output"}) {
        EXPECT_EQ(table[needed], "worked") << needed;
        table.erase(needed);
    }
    EXPECT_EQ(table.size(), 28u) << report;
    for (const auto &[reach, outcome] : table) {
        EXPECT_TRUE(outcome == "EACCES" || outcome == "EPERM") << reach << ": " << outcome;
    }
    return table;
}

} // namespace pimbrel::test
