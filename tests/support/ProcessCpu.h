#pragma once
// CPU time (user + system) this process has used so far, in seconds.

#include <sys/resource.h>

inline double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

// CPU seconds (user + system) of a /proc "stat" file: a process's or a thread's.
inline double StatCpuSeconds(const std::string& statPath) {
    std::ifstream stat(statPath);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');  // the name may hold spaces and parentheses
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds used so far by this process's threads whose kernel name starts
// with `prefix` (the kernel keeps the first 15 characters of a thread's name).
inline double ThreadsCpuSeconds(const std::string& prefix) {
    double total = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(base + "/comm"), name);
        if (name.rfind(prefix.substr(0, 15), 0) == 0) total += StatCpuSeconds(base + "/stat");
    }
    closedir(dir);
    return total;
}
