// Runs an entry point over a committed corpus, without libFuzzer: every regular file of each folder
// given (or each file given) is one input, in name order. Any failed check aborts the program. An
// argument that names nothing, or a run without a single input, is an error, so that a moved
// corpus does not pass silently.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

namespace fs = std::filesystem;

bool ReadFile(const fs::path &path, std::vector<uint8_t> *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool CollectInputs(const fs::path &arg, std::vector<fs::path> *inputs) {
    std::error_code ec;
    if (fs::is_regular_file(arg, ec)) {
        inputs->push_back(arg);
        return true;
    }
    if (!fs::is_directory(arg, ec)) return false;
    std::vector<fs::path> files;
    for (const fs::directory_entry &entry : fs::directory_iterator(arg, ec)) {
        if (entry.is_regular_file(ec)) files.push_back(entry.path());
    }
    if (ec) return false;
    std::sort(files.begin(), files.end());
    inputs->insert(inputs->end(), files.begin(), files.end());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!CollectInputs(argv[i], &inputs)) {
            std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 2;
    }
    std::vector<uint8_t> data;
    for (const fs::path &path : inputs) {
        if (!ReadFile(path, &data)) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 2;
        }
        std::printf("replay: %s (%zu bytes)\n", path.c_str(), data.size());
        std::fflush(stdout);
        // A heap block of exactly the input's size, so that a read past its end is seen by
        // AddressSanitizer.
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(data.size(), 1)]);
        std::copy(data.begin(), data.end(), exact.get());
        LLVMFuzzerTestOneInput(exact.get(), data.size());
    }
    std::printf("replay: %zu inputs passed\n", inputs.size());
    return 0;
}
