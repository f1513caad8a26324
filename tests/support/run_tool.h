// Runs an outside program (sqlite3, ffprobe, openssl, xmllint, the demo) and collects what it prints.
//
// The child is started with fork and exec rather than QProcess: Qt starts its children with vfork
// semantics, so the child runs in the parent's memory and passes through ThreadSanitizer's
// interceptors on the calling thread's state; from then on ThreadSanitizer misses that thread's
// locks and reports races that are not there. A plain fork gives the child its own copy.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavro_test {

struct ToolRun {
    bool started = false;   // false: the program could not be run (not installed, not executable)
    bool finished = false;  // false: it was killed when the time-out passed
    int exitCode = -1;      // its exit status; -1 when it did not exit normally
    std::string out;        // its standard output
    std::string err;        // its standard error (empty when merged into `out`)

    bool Ok() const { return started && finished && exitCode == 0; }
    // What went wrong, for a failure message: "not installed or not runnable", "did not finish in
    // time", or the exit code and the error output.
    std::string Failure() const;
};

struct ToolOptions {
    ToolOptions(std::string in = {}, int timeout = 30000) : input(std::move(in)), timeoutMs(timeout) {}

    std::string input;         // written to the program's standard input, which is then closed
    int timeoutMs = 30000;     // the program is killed when it runs longer
    bool mergeErrors = false;  // standard error goes into `out`, in order with standard output
    // Changes to the inherited environment: "NAME=value" sets a variable, "NAME" removes it.
    std::vector<std::string> environment;
};

// Runs `program` (looked up in PATH) with `args` and waits for it to end.
ToolRun RunTool(const std::string &program, const std::vector<std::string> &args, const ToolOptions &options = {});

// ffprobe's report of the first video stream of a file: the stream fields `entries` (such as
// "stream=codec_name,width,height") as comma-separated values, one line.
ToolRun Ffprobe(const std::string &path, const std::string &entries, int timeoutMs = 30000);
// The same with every frame decoded and counted, for entries such as "stream=codec_name,nb_read_frames".
ToolRun FfprobeCountingFrames(const std::string &path, const std::string &entries, int timeoutMs = 30000);

// `text` without its trailing white space (line breaks, blanks).
std::string Trimmed(std::string text);

}  // namespace tavro_test
