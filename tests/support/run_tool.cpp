/*
 * Runs a command as a child process and gathers its output, exit status and any failure to start.
 * RunTool resolves the path and prepares arguments and environment, forks, and learns over a
 * separate pipe whether the exec worked. One poll loop then feeds standard input and drains both
 * outputs until all are closed or the deadline passes, after which the child is reaped. The
 * ffprobe helpers only build an argument list and go through the same path.
 */
#include "support/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tavro_test {

namespace {

// The program's path: itself when it names a path, else the first executable file of that name in
// PATH; empty when there is none.
std::string FindProgram(const std::string &program) {
    // Without this an empty name would yield candidates such as "/usr/bin/", which can never be a
    // regular file.
    if (program.empty()) return {};
    auto executable = [](const std::string &path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string::npos) return executable(program) ? program : std::string();
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The comparison includes the end so that a trailing empty entry is still tried: for "/a:" the
    // second round starts at 3, equal to the length, and an empty entry means the current
    // directory.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        if (executable(candidate)) return candidate;
        start = end + 1;
    }
    return {};
}

// The process's environment with the changes applied ("NAME=value" sets, "NAME" removes).
std::vector<std::string> Environment(const std::vector<std::string> &changes) {
    // An entry without "=" gives npos, so substr returns all of it; that lets "NAME" match an
    // inherited "NAME=value".
    auto nameOf = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> result;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool changed = false;
        for (const std::string &c : changes) changed = changed || nameOf(c) == nameOf(entry);
        if (!changed) result.push_back(entry);
    }
    // Inherited entries of the same name are already left out above, so a set variable replaces
    // the old one instead of standing beside it. A bare "NAME" adds nothing and so stays removed.
    for (const std::string &c : changes)
        if (c.find('=') != std::string::npos) result.push_back(c);
    return result;
}

// Slots still at -1 were never opened and are skipped, so this can run after a set-up that failed
// half way.
void CloseBoth(int fds[2]) {
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) close(fds[i]);
}

// Uses the steady clock, so a change of the system's date cannot shorten or stretch a time-out.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The order matters: after a failed exec the child has still been reaped, so finished is true and
// only started tells the cause.
std::string ToolRun::Failure() const {
    if (!started) return "not installed or not runnable";
    if (!finished) return "did not finish in time";
    return "exit code " + std::to_string(exitCode) + ": " + err;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

namespace {

ToolRun RunFfprobe(const std::string &path, const std::string &entries, int timeoutMs, bool countFrames) {
    ToolOptions options;
    options.timeoutMs = timeoutMs;
    std::vector<std::string> args = {"-v", "error", "-select_streams", "v:0"};
    if (countFrames) args.push_back("-count_frames");
    // The csv option p=0 leaves out the section name, so the width and height of a stream print as
    // plain "176,144".
    args.insert(args.end(), {"-show_entries", entries, "-of", "csv=p=0", path});
    return RunTool("ffprobe", args, options);
}

}  // namespace

ToolRun Ffprobe(const std::string &path, const std::string &entries, int timeoutMs) {
    return RunFfprobe(path, entries, timeoutMs, false);
}

ToolRun FfprobeCountingFrames(const std::string &path, const std::string &entries, int timeoutMs) {
    return RunFfprobe(path, entries, timeoutMs, true);
}

ToolRun RunTool(const std::string &program, const std::vector<std::string> &args, const ToolOptions &options) {
    ToolRun run;
    const std::string path = FindProgram(program);
    if (path.empty()) return run;

    // Everything the child needs is made before the fork: between fork and exec it only moves
    // descriptors.
    std::vector<std::string> words;
    // The program sees the name as the caller gave it as argv[0], while execve gets the path that
    // was found.
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers refer into the strings of words, which must not be changed or resized before
    // the exec.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = Environment(options.environment);
    std::vector<char *> envp;
    for (std::string &v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    // The input goes through a socket pair rather than a pipe, so that a program that stops reading
    // early gives a write error instead of SIGPIPE.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
        pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
        CloseBoth(in), CloseBoth(out), CloseBoth(err), CloseBoth(report);
        return run;
    }
    const pid_t child = fork();
    if (child < 0) {
        CloseBoth(in), CloseBoth(out), CloseBoth(err), CloseBoth(report);
        return run;
    }
    if (child == 0) {
        // The descriptors made by dup2 do not inherit close-on-exec, so the three standard streams
        // survive the exec while all the originals close by themselves.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(options.mergeErrors ? out[1] : err[1], STDERR_FILENO);
        execve(path.c_str(), argv.data(), envp.data());
        // Reached only when execve failed. The parent gets the error number through the report
        // pipe, since exit code 127 alone could also come from a program that ran.
        const int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    // The parent must drop its copies of the child's ends, or the reads below would never see end
    // of file.
    close(in[0]), close(out[1]), close(err[1]), close(report[1]);

    int execError = 0;
    // Blocks until the exec is decided: success closes the write end and read returns 0, while
    // failure delivers a whole int.
    const bool execFailed = read(report[0], &execError, sizeof execError) == static_cast<ssize_t>(sizeof execError);
    close(report[0]);
    run.started = !execFailed;

    // Feed the input and read both outputs together, so that neither pipe fills up and stalls it.
    size_t written = 0;
    int inFd = in[1];
    // Closing the socket is what gives the child end of file on its standard input.
    if (options.input.empty() || execFailed) close(inFd), inFd = -1;
    int outFd = out[0], errFd = err[0];
    const int64_t deadline = NowMs() + options.timeoutMs;
    bool timedOut = false;
    while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        const int ready = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        // A poll that ran out of time goes back to the top, where the deadline check ends the
        // loop.
        if (ready <= 0) continue;
        for (int i = 0; i < n; ++i) {
            // A hang-up also sets revents without being asked for; the read then returns 0 and
            // closes that stream.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == inFd) {
                const ssize_t w =
                    send(inFd, options.input.data() + written, options.input.size() - written, MSG_NOSIGNAL);
                if (w > 0) written += static_cast<size_t>(w);
                // A send error means the child no longer takes input; only this end closes, and
                // its output is still collected.
                if (w < 0 || written == options.input.size()) close(inFd), inFd = -1;
                continue;
            }
            char buffer[4096];
            const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            if (r > 0) {
                (fds[i].fd == outFd ? run.out : run.err).append(buffer, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                if (fds[i].fd == outFd)
                    close(outFd), outFd = -1;
                else
                    close(errFd), errFd = -1;
            }
        }
    }
    // Anything still open here was left by the time-out, as the loop otherwise ends with all three
    // at -1.
    for (int fd : {inFd, outFd, errFd})
        if (fd >= 0) close(fd);
    if (timedOut) kill(child, SIGKILL);

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    run.finished = !timedOut;
    // A child ended by a signal, including the kill above, has no exit status and reports -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace tavro_test
