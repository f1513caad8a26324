// CTcpSocket: sends one alarm message to the upload server over TCP and journals what was sent
// and answered; CUploadThread: the library thread whose event loop runs every sender.
//
// One sender per upload. It connects, writes the message (its Latin-1 bytes, nothing around
// them), reads the server's answer line by line and, while the answer is not a success, sends the
// message again up to three times; a connection error leads to up to three reconnects. Failures
// end in a warning prompt (tavro::ShowPrompt, which never blocks a library thread). A sender
// releases itself when its exchange has ended: success, "Upload failed", "Connect failed", or no
// answer 30 s after its last send (released quietly, nothing retried).
//
// The journal is UploadLog/Log.txt in the application folder, appended to entry by entry with
// CR LF line ends.
#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>

#include "common/mutex.h"

class QTcpSocket;
class QTimer;

class CTcpSocket : public QObject {
    Q_OBJECT

public:
    // Resends after an unsatisfying answer, and reconnects after a connection error.
    static constexpr int32_t kMaxResends = 3;
    static constexpr int32_t kMaxReconnects = 3;
    // How long a sender waits for an answer after a send before it gives up (clock seam).
    static constexpr int64_t kAnswerWaitMs = 30000;
    // The most of one answer that is read at a time.
    static constexpr qint64 kMaxAnswerBytes = 64 * 1024;

    CTcpSocket(const QString &address, const QString &port, const QString &message, QObject *parent = nullptr);
    ~CTcpSocket() override;
    CTcpSocket(const CTcpSocket &) = delete;
    CTcpSocket &operator=(const CTcpSocket &) = delete;

    // Resend count 0, then a connection to the address and the port (a decimal text).
    void ConnectToHost();
    void DisconnectFromHost();
    // Writes the text's Latin-1 bytes and journals the send.
    void SendMsg(const QString &text);

    // UploadLog/Log.txt in the application folder.
    static QString JournalPath();
    // The message of one alarm: {"uid":"…","chNo":…,"type":…,"alarm":…} without spaces or a line
    // end, every value written by the JSON library. The uid is a JSON string value: quotes,
    // backslashes and control characters are escaped, and so is every character that Latin-1
    // cannot hold (as \u escapes), so the message always travels unchanged.
    static QString AlarmMessage(const QString &uid, int32_t chNo, int32_t type, int32_t alarm);
    // Test seam: senders that exist now, in any thread.
    static int32_t LiveSendersForTests() { return s_live.load(); }
    // Test seam: connections begun by every sender so far (the first and each reconnect).
    static int32_t ConnectAttemptsForTests() { return s_connects.load(); }

public Q_SLOTS:
    void connectedSlot();
    void disconnectedSlot();
    void dataReceived();
    void displayError(QAbstractSocket::SocketError error);

private:
    // Appends the entry to the journal (making the folder first when asked); "can not creat
    // log.txt" when the file cannot be opened.
    static void Journal(const QByteArray &entry, bool makeFolder);
    static void Warn(const QString &text);
    void OnAnswerTimeout();
    // Ends the exchange: nothing more is done, and the sender is deleted once the slot that
    // called this has returned.
    void Release();

    QTcpSocket *m_socket;
    QString m_address;
    QString m_port;
    QString m_message;
    int32_t m_reconnectCount = 0;
    int32_t m_resendCount = 0;
    QTimer *m_answerTimer;
    bool m_ended = false;

    static std::atomic<int32_t> s_live;
    static std::atomic<int32_t> s_connects;
};

class CUploadThread : public QThread {
public:
    CUploadThread();
    // Stops the thread; senders still in an exchange are released with it.
    ~CUploadThread() override;
    CUploadThread(const CUploadThread &) = delete;
    CUploadThread &operator=(const CUploadThread &) = delete;

    // Starts a sender for the message on the thread, which starts on first use; returns at once.
    // False once the thread has been stopped.
    bool Upload(const QString &address, const QString &port, const QString &message);
    // Ends the event loop and waits for the thread; no upload starts afterwards.
    void Stop();

protected:
    void run() override;

private:
    tavro::Mutex m_mutex;
    tavro::CondVar m_ready;
    QObject *m_home GUARDED_BY(m_mutex) = nullptr;  // lives on the thread while its loop runs; the senders' parent
    bool m_started GUARDED_BY(m_mutex) = false;
    bool m_runEnded GUARDED_BY(m_mutex) = false;
    bool m_stopped GUARDED_BY(m_mutex) = false;
};
