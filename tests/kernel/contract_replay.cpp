// Replays the devfreq contract table against one devfreq directory: the real
// kernel's in the test guest, or the simulated board's. Prints a line per
// row and a summary; exits 0 when every row holds.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Only spaces and tabs count as blank. An all-blank string makes both searches return npos, so it
// is answered with "" before the length is computed.
std::string trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Empty fields between two separators are kept, but nothing follows a final separator: "a|b|"
// gives two fields, while "a|b| " gives three, the last one empty.
std::vector<std::string> split(const std::string& line, char sep)
{
    std::vector<std::string> out;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, sep);)
        out.push_back(trim(field));
    return out;
}

// The first and last characters are dropped as the quotes, without looking at them. \n and \t
// become control characters, and any other escaped character stands for itself.
std::string unquote(const std::string& q)
{
    std::string out;
    for (size_t i = 1; i + 1 < q.size(); ++i) {
        if (q[i] == '\\' && i + 2 < q.size()) {
            char c = q[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += q[i];
        }
    }
    return out;
}

// Newlines are escaped so that a failure report stays on one line.
std::string shown(const std::string& bytes)
{
    std::string out = "\"";
    for (char c : bytes)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
}

// Bytes taken, or -errno.
long put(const std::string& path, const std::string& text, off_t offset = 0)
{
    // Without O_CREAT, a missing attribute comes back as -ENOENT.
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = offset ? pwrite(fd, text.data(), text.size(), offset) : write(fd, text.data(), text.size());
    // errno is taken before close, which could overwrite it.
    long result = n < 0 ? -errno : n;
    close(fd);
    return result;
}

std::string get(const std::string& path)
{
    char buf[256];
    int fd = open(path.c_str(), O_RDONLY);
    // A failed open becomes text such as "<Permission denied>", which the caller compares like any
    // other reading.
    if (fd < 0)
        return std::string("<") + strerror(errno) + ">";
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    close(fd);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    // Sysfs values usually end in a newline; one is removed so that table cells can be written
    // without it.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string errno_name(long result)
{
    switch (-result) {
    case EINVAL:
        return "EINVAL";
    case ENOENT:
        return "ENOENT";
    case ENOSYS:
        return "ENOSYS";
    case EACCES:
        return "EACCES";
    case EAGAIN:
        return "EAGAIN";
    case ENODEV:
        return "ENODEV";
    default:
        return "errno " + std::to_string(-result);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: contract_replay TABLE DEVFREQ_DIR\n");
        return 2;
    }
    std::ifstream table(argv[1]);
    const std::string dir = argv[2];
    if (!table) {
        fprintf(stderr, "contract_replay: cannot read %s\n", argv[1]);
        return 2;
    }
    int passed = 0, failed = 0;
    for (std::string line; std::getline(table, line);) {
        if (trim(line).empty() || trim(line)[0] == '#')
            continue;
        std::vector<std::string> f = split(line, '|');
        // In order: name, setup steps, file to write, quoted text, offset, wanted result, then the
        // governor, max_freq and min_freq expected afterwards.
        if (f.size() != 9) {
            printf("FAIL malformed row: %s\n", line.c_str());
            ++failed;
            continue;
        }
        const std::string& name = f[0];
        // Each row starts from these three writes rather than from what the row before left. Their
        // results are ignored.
        put(dir + "/governor", "simple_ondemand");
        put(dir + "/min_freq", "0");
        put(dir + "/max_freq", "0");
        // Setup steps look like min_freq=200000000, separated by spaces; a piece without "=" is
        // skipped.
        for (const std::string& step : split(f[1], ' ')) {
            size_t eq = step.find('=');
            if (eq != std::string::npos)
                put(dir + "/" + step.substr(0, eq), step.substr(eq + 1));
        }
        std::string text = unquote(f[3]);
        long result = put(dir + "/" + f[2], text, std::stol(f[4]));
        // "ok" means the whole, non-empty text was taken. Taking 3 bytes of 5 gives "3", and 0
        // gives "0".
        std::string got =
            result >= 0
                ? (result == static_cast<long>(text.size()) && result > 0 ? "ok" : std::to_string(result))
                : errno_name(result);
        // For a failed write the table may list several errors: "EINVAL EACCES" accepts either.
        // The added spaces make only whole names match.
        bool result_ok =
            f[5] == got || (result < 0 && (" " + f[5] + " ").find(" " + got + " ") != std::string::npos);
        std::string reads[3] = {get(dir + "/governor"), get(dir + "/max_freq"), get(dir + "/min_freq")};
        bool reads_ok = reads[0] == f[6] && reads[1] == f[7] && reads[2] == f[8];
        if (result_ok && reads_ok) {
            printf("ok   %s\n", name.c_str());
            ++passed;
        } else {
            printf("FAIL %s: wrote %s to %s: %s (want %s); reads %s %s %s (want %s %s %s)\n", name.c_str(),
                   shown(text).c_str(), f[2].c_str(), got.c_str(), f[5].c_str(), reads[0].c_str(),
                   reads[1].c_str(), reads[2].c_str(), f[6].c_str(), f[7].c_str(), f[8].c_str());
            ++failed;
        }
    }
    printf("contract: %d passed, %d failed\n", passed, failed);
    // A table without a single passing row, such as an empty one, also fails.
    return failed == 0 && passed > 0 ? 0 : 1;
}
