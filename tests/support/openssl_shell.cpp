/*
 * Runs the openssl program for reference Blowfish results. Both enciphering functions go through
 * RunBlowfishEcb and return the error text in place of the result when it fails, so a failed
 * comparison shows the reason.
 */
#include "support/openssl_shell.h"

#include <vector>

#include "support/run_tool.h"

namespace tavro_test {

namespace {

// openssl's output in `out`; false with the reason in `error` when it fails.
bool RunBlowfishEcb(const std::string &keyHex, bool decrypt, const QByteArray &data, QByteArray *out,
                    std::string *error) {
    // Eight hex digits grow to 16, 24 and then 32; a longer key is cut to 32 below. An empty key
    // skips the loop, which would otherwise never end.
    std::string key16 = keyHex;
    while (!keyHex.empty() && key16.size() < 32) key16 += keyHex;
    std::vector<std::string> args = {"enc"};
    if (decrypt) args.push_back("-d");
    // OpenSSL 3 keeps Blowfish in the legacy provider. With -nopad the data must be a multiple of
    // 8 bytes.
    for (const char *arg : {"-provider", "legacy", "-provider", "default", "-bf-ecb", "-nopad", "-K"})
        args.push_back(arg);
    args.push_back(key16.substr(0, 32));
    const ToolRun openssl = RunTool("openssl", args, {data.toStdString(), 10000});
    if (!openssl.Ok()) {
        *error = "openssl failed: " + openssl.Failure();
        return false;
    }
    *out = QByteArray::fromStdString(openssl.out);
    return true;
}

}  // namespace

QByteArray OpensslBlowfishEcb(const std::string &keyHex, bool decrypt, const QByteArray &data) {
    QByteArray out;
    std::string error;
    return RunBlowfishEcb(keyHex, decrypt, data, &out, &error) ? out : QByteArray::fromStdString(error);
}

std::string OpensslBlowfishEcbHex(const std::string &keyHex, const QByteArray &data) {
    QByteArray out;
    std::string error;
    return RunBlowfishEcb(keyHex, false, data, &out, &error) ? out.toHex().toUpper().toStdString() : error;
}

QByteArray PaddedBlock(const std::string &password) {
    QByteArray block = QByteArray::fromStdString(password);
    // Five characters get 0 + 8 - 5 = 3 zeros; eight get 8 + 8 - 8 = 8, a whole extra block.
    block.append(static_cast<qsizetype>((password.size() & ~size_t{7}) + 8 - password.size()), '\0');
    return block;
}

}  // namespace tavro_test
