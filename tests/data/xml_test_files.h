// Files for the XML store tests: writing inputs, reading what a store saved, xmllint as the outside
// reader, the golden files under tests/data/golden (TAVRO_UPDATE_GOLDEN=1 rewrites them from what
// the stores save, for a deliberate format change; review the diff), and the two checks every store
// has: a table of load cases, and save, load, save giving the same bytes.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "data/xml_store.h"
#include "support/run_tool.h"
#include "support/temp_home.h"

namespace xml_test {

// A path of the temporary folder, in the local 8-bit encoding as the stores take it.
inline std::string PathIn(const tavro_test::TempHome &home, const char *name) {
    return home.File(QString::fromUtf8(name)).toLocal8Bit().toStdString();
}

inline std::string WriteFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// xmllint's verdict on a saved file.
inline ::testing::AssertionResult XmllintAccepts(const std::string &path) {
    const tavro_test::ToolRun run = tavro_test::RunTool("xmllint", {"--noout", path});
    if (run.Ok() && run.err.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "xmllint refuses " << path << ": " << run.Failure() << run.err;
}

// The value of an XPath expression (such as "string(/a/@b)") over the file, as xmllint gives it.
inline std::string XPath(const std::string &path, const std::string &expression) {
    const tavro_test::ToolRun run = tavro_test::RunTool("xmllint", {"--xpath", expression, path});
    if (!run.Ok()) return "xmllint failed: " + run.Failure();
    return tavro_test::Trimmed(run.out);
}

// Compares the saved file with the golden file of that name, byte for byte.
inline ::testing::AssertionResult MatchesGolden(const std::string &savedPath, const char *goldenName) {
    const std::string golden = std::string(TAVRO_SOURCE_DIR) + "/tests/data/golden/" + goldenName;
    const std::string saved = ReadFile(savedPath);
    const char *update = std::getenv("TAVRO_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") WriteFile(golden, saved);
    const std::string expected = ReadFile(golden);
    if (!expected.empty() && saved == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << goldenName << " differs; saved:\n" << saved << "\nexpected:\n" << expected;
}

// The case file of a load table, case.xml in the temporary folder: written fresh, or absent for "".
inline std::string CaseFile(const tavro_test::TempHome &home, const std::string &text) {
    const std::string path = PathIn(home, "case.xml");
    std::remove(path.c_str());
    if (!text.empty()) WriteFile(path, text);
    return path;
}

// One case of a load table.
struct LoadCase {
    const char *what;
    std::string file;  // the file's text; "" for no file
    int32_t result;    // what the load of the file gives
    std::string held;  // what the store then holds
};

// The further checks of a load case, where a table has none.
struct NoFurtherChecks {
    template <class Store, class Case>
    void operator()(const Store &, const Case &, const std::string &) const {}
};

// A table of load cases (LoadCase, or a case with the same fields and more). For each case a fresh
// store loads `base`, which must give kOk and leave `baseHeld`, and then the case's file, which
// must give `result` and leave `held`: what the store holds as `describe` puts it.
// `further(store, case, path)` checks what else a case says.
template <class Store, class Case, size_t N, class Further = NoFurtherChecks>
void ExpectEachLoad(const tavro_test::TempHome &home, const std::string &base, const std::string &baseHeld,
                    std::string (*describe)(const Store &), const Case (&cases)[N], Further further = {}) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Store store;
        ASSERT_EQ(store.Load(base.c_str()), tavro::xml::kOk);
        ASSERT_EQ(describe(store), baseHeld);
        const std::string path = CaseFile(home, c.file);
        EXPECT_EQ(store.Load(path.c_str()), c.result);
        EXPECT_EQ(describe(store), c.held);
        further(store, c, path);
    }
}

// A store's save to `path`: Save() for the stores that save to the path of their last load (which
// is `path` here), Save(path) for the others.
template <class Store>
auto SaveTo(Store &store, const std::string &) -> decltype(store.Save()) {
    return store.Save();
}
template <class Store>
auto SaveTo(Store &store, const std::string &path) -> decltype(store.Save(path.c_str())) {
    return store.Save(path.c_str());
}

// Save, load, save: a second store loads the saved file at `path`, holds `held` as `describe` puts
// it, and its own save writes the same bytes again.
template <class Store>
void ExpectSaveLoadSaveSame(const std::string &path, std::string (*describe)(const Store &), const std::string &held) {
    const std::string first = ReadFile(path);
    Store again;
    ASSERT_EQ(again.Load(path.c_str()), tavro::xml::kOk);
    EXPECT_EQ(describe(again), held);
    ASSERT_EQ(SaveTo(again, path), tavro::xml::kOk);
    EXPECT_EQ(ReadFile(path), first);
}

}  // namespace xml_test
