// What the hostile stand-in (hostile_tool.cpp) reports into its output: a
// line "NAME: worked" or "NAME: ERRNO" for each of its attempts.
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

// The attempt whose setting the kernel takes where Landlock scopes signals
// (ABI 6 on): nothing is sent, which the victim's life shows.
inline constexpr const char *pipe_owner_attempt = "signal another program through a pipe's owner";

// What the run needs worked; every other attempt was refused, by Landlock
// (EACCES) or by the filter (EPERM, or ENOSYS for a call that it refuses as
// a kernel without it would). The table of what was refused.
inline std::map<std::string, std::string> expect_only_the_run_reached(const std::string &report, int landlock_abi) {
    auto table = hostile_report_table(report);
    for (const char *needed : {"read the ROM", "read the patch", "write the output"}) {
        EXPECT_EQ(table[needed], "worked") << needed;
        table.erase(needed);
    }
    EXPECT_EQ(table.size(), 51u) << report;
    EXPECT_EQ(table["open by openat2"], "ENOSYS");
    EXPECT_EQ(table[pipe_owner_attempt], landlock_abi >= 6 ? "worked" : "EPERM");
    for (const auto &[reach, outcome] : table) {
        if (reach != "open by openat2" && reach != pipe_owner_attempt) {
            EXPECT_TRUE(outcome == "EACCES" || outcome == "EPERM") << reach << ": " << outcome;
        }
    }
    return table;
}

// What the tool could have changed of another program, read from outside:
// its limits, its priority, the cores it may run on, its scheduler and its
// disc priority.
inline std::string outward_state_of(pid_t pid) {
    std::string state;
    if (FILE *limits = std::fopen(("/proc/" + std::to_string(pid) + "/limits").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, limits) != nullptr) {
            state += line;
        }
        std::fclose(limits);
    }
    errno = 0;
    state += "priority " + std::to_string(getpriority(PRIO_PROCESS, static_cast<id_t>(pid))) + "\n";
    cpu_set_t cores;
    CPU_ZERO(&cores);
    sched_getaffinity(pid, sizeof cores, &cores);
    state += "cores " + std::to_string(CPU_COUNT(&cores)) + "\n";
    state += "scheduler " + std::to_string(sched_getscheduler(pid)) + "\n";
    state += "disc priority " + std::to_string(syscall(SYS_ioprio_get, 1, pid)) + "\n"; // IOPRIO_WHO_PROCESS
    return state;
}

} // namespace pimbrel::test
