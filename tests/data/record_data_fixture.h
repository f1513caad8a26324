// The started data centre with a logged-in local user, for the tests of the record settings, the
// settings files and the recording index.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <string>

#include "client/app_center.h"
#include "client/logic_mdl.h"
#include "client/write_log_thread.h"
#include "common/disk_space.h"
#include "common/file_removal.h"
#include "common/lifecycle.h"
#include "data/data_center.h"
#include "data/password_cipher.h"
#include "data/record_setting_store.h"
#include "data/storage_manager.h"
#include "support/error_log.h"
#include "support/event_recorder.h"
#include "support/password_keys.h"
#include "support/temp_home.h"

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

class RecordDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        UsePasswordKey(home, "Password/PasswordKeyA", "0123456789ABCDEF");
        CAppCenter *hub = CAppCenter::Instance();
        // A bus without modules: the loader's direct calls find nothing to start.
        ASSERT_TRUE(hub->InstallLogicMdlForTests(new CLogicMdl(CLogicMdl::Probes())));
        hub->SetHostCallback(&EventRecorder::Callback, &events);
        dc = CDataCenter::Instance();
        ASSERT_NE(dc, nullptr);
    }
    void TearDown() override {
        CDataCenter::UnInstance();
        CRecordSettingStore::UnInstance();
        CAppCenter::UnInstance();
        SetLoginAccountType(Account_Local);
        tavro::ForgetPasswordKeys();
        tavro::ResetRemovalForTests();
        tavro::ResetDiskSpaceForTests();
        tavro::Lifecycle::Close();
    }

    QString UserFolder(const std::string &name, const char *kind = "users") const {
        return home.File(QStringLiteral("data/%1/%2").arg(QLatin1String(kind), QString::fromStdString(name)));
    }
    void Login(const std::string &name, int32_t accountType = Account_Local) {
        ASSERT_TRUE(dc->SetLoginUserInfo(MakeLocalUser(name, accountType)));
    }
    // Logs the user in and waits for their data to be loaded.
    void LoginAndLoad(const std::string &name, int32_t accountType = Account_Local) {
        const size_t before = events.EventsOf(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED).size();
        Login(name, accountType);
        ASSERT_TRUE(dc->StartLoadUserData());
        ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED, before + 1));
        ASSERT_TRUE(dc->StopLoadUserData());
    }
    // The error log as written, once the log has been stopped.
    QByteArray StopAndReadLog() {
        CWriteLogThread::UnInstance();
        return ReadErrorLog(home);
    }

    TempHome home;
    EventRecorder events;
    CDataCenter *dc = nullptr;
};

}  // namespace tavro_test
