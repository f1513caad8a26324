#include "support/openssl_shell.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace tavro_test {

namespace {

// openssl's output in `out`; false with the reason in `error` when it fails.
bool RunBlowfishEcb(const std::string &keyHex, bool decrypt, const QByteArray &data, QByteArray *out,
                    std::string *error) {
    std::string key16 = keyHex;
    while (!keyHex.empty() && key16.size() < 32) key16 += keyHex;
    QStringList args = {QStringLiteral("enc")};
    if (decrypt) args << QStringLiteral("-d");
    args << QStringLiteral("-provider") << QStringLiteral("legacy") << QStringLiteral("-provider")
         << QStringLiteral("default") << QStringLiteral("-bf-ecb") << QStringLiteral("-nopad") << QStringLiteral("-K")
         << QString::fromStdString(key16.substr(0, 32));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), args);
    if (!openssl.waitForStarted(10000)) {
        *error = "openssl did not start";
        return false;
    }
    openssl.write(data);
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished(10000) || openssl.exitCode() != 0) {
        *error = "openssl failed: " + openssl.readAllStandardError().toStdString();
        return false;
    }
    *out = openssl.readAllStandardOutput();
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
    block.append(static_cast<qsizetype>((password.size() & ~size_t{7}) + 8 - password.size()), '\0');
    return block;
}

}  // namespace tavro_test
