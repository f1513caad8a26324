// The started data centre with a logged-in local user, for the tests of the record settings, the
// settings files and the recording index.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <string>

#include "common/disk_space.h"
#include "common/file_removal.h"
#include "common/logic_message.h"
#include "data/data_center.h"
#include "data/record_setting_store.h"
#include "data/storage_manager.h"
#include "support/data_center_fixture.h"

namespace tavro_test {

inline UserInfo MakeLocalUser(const std::string &name, int32_t accountType = Account_Local) {
    UserInfo u;
    std::memset(&u, 0, sizeof u);
    u.ID = 1;
    CopyTextField(u.Name, name.c_str());
    CopyTextField(u.Password, "user-pass");
    u.AccountType = accountType;
    u.Type = 1;
    u.Right = 0xFFFF;
    return u;
}

inline void WriteText(const QString &path, const QByteArray &text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

inline QByteArray ReadText(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class RecordDataTest : public DataCenterFixture {
protected:
    void TearDown() override {
        // The record settings end between the data centre and the hub.
        CDataCenter::UnInstance();
        CRecordSettingStore::UnInstance();
        DataCenterFixture::TearDown();
        tavro::ResetRemovalForTests();
        tavro::ResetDiskSpaceForTests();
    }

    QString UserFolder(const std::string &name, const char *kind = "users") const {
        return home.File(QStringLiteral("data/%1/%2").arg(QLatin1String(kind), QString::fromStdString(name)));
    }
    void Login(const std::string &name, int32_t accountType = Account_Local) {
        ASSERT_TRUE(dc->SetLoginUserInfo(MakeLocalUser(name, accountType)));
    }
    // Logs the user in and waits for their data to be loaded.
    void LoginAndLoad(const std::string &name, int32_t accountType = Account_Local) {
        DataCenterFixture::LoginAndLoad(MakeLocalUser(name, accountType));
    }
};

}  // namespace tavro_test
