// What every XML store's entry point checks of a file a user may hand over: its load ends with one
// of the store's result codes; whatever it kept saves to a file that loads without an error; and
// after one round the saved bytes are settled (save, load, save gives the same bytes), so nothing
// that a load keeps is lost or changed by a later save.
//
// The files go to a folder of the process's own, which is also TAVRO_HOME, where the user profile
// finds its password key (the key the profile tests and their golden file use).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include "fuzz_check.h"

namespace xml_fuzz {

inline const std::string &Folder() {
    static const std::string folder = [] {
        std::string path = (std::filesystem::temp_directory_path() / "tavro-xml-fuzz-XXXXXX").string();
        TAVRO_FUZZ_CHECK(mkdtemp(path.data()) != nullptr);
        setenv("TAVRO_HOME", path.c_str(), 1);
        // A fixed user-password key, so that the committed profiles' passwords read back.
        std::ofstream(path + "/config.ini") << "[Password]\nPasswordKeyC=00112233445566FF\n";
        static const std::string removed = path;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(removed, ec);
        });
        return path;
    }();
    return folder;
}

inline std::string PathOf(const char *name) { return Folder() + "/" + name; }

inline std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `load(store, path)` and `save(store, path)` give the store's result codes; `results` are the
// codes its load may give.
template <class Store, class Load, class Save>
void CheckLoadAndRoundTrip(const uint8_t *data, size_t size, std::initializer_list<int32_t> results, Load load,
                           Save save) {
    const std::string input = PathOf("input.xml");
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        TAVRO_FUZZ_CHECK(out.good());
    }
    Store first;
    const int32_t result = load(first, input);
    TAVRO_FUZZ_CHECK(std::find(results.begin(), results.end(), result) != results.end());

    // Each saved text is read at once: a store that saves to the path of its last load moves that
    // file on at its next save.
    const std::string one = PathOf("one.xml");
    const std::string two = PathOf("two.xml");
    const std::string three = PathOf("three.xml");
    TAVRO_FUZZ_CHECK(save(first, one) == 0);
    Store second;
    TAVRO_FUZZ_CHECK(load(second, one) == 0);
    TAVRO_FUZZ_CHECK(save(second, two) == 0);
    const std::string settled = ReadAll(two);
    Store third;
    TAVRO_FUZZ_CHECK(load(third, two) == 0);
    TAVRO_FUZZ_CHECK(save(third, three) == 0);
    TAVRO_FUZZ_CHECK(ReadAll(three) == settled);
}

// For the stores that save to the path of their last load: the save, then the file moved to `path`.
template <class Store>
int32_t SaveToStoredPathThenMove(Store &store, const std::string &path) {
    const int32_t result = store.Save();
    if (result != 0) return result;
    return std::rename(store.GetPath().c_str(), path.c_str()) == 0 ? 0 : -1;
}

}  // namespace xml_fuzz
