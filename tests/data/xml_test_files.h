// Files for the XML store tests: writing inputs, reading what a store saved, xmllint as the outside
// reader, and the golden files under tests/data/golden (TAVRO_UPDATE_GOLDEN=1 rewrites them from
// what the stores save, for a deliberate format change; review the diff).
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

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

}  // namespace xml_test
