// CXmlBackUpManager: the backup settings of the logged-in user, backup.xml in the user's folder:
// the backup's main information (name, packet time, cover flag, reserve and link packet times),
// its target disks and the channels to back up. The data centre loads it at login; nothing reads
// it afterwards. Save writes to the path of the last load.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct CXmlBackupChannel {
    static constexpr size_t kNameSize = 36;

    int32_t channeltype = 0;
    int32_t DevID = 0;
    int32_t ChannelNo = 0;
    char Name[kNameSize] = {};  // terminated, at most 35 bytes
};

struct CXmlBackupDisk {
    int32_t Diskid = 0;
};

class CXmlBackUpManager {
public:
    static constexpr size_t kNameSize = 256;

    CXmlBackUpManager() = default;
    CXmlBackUpManager(CXmlBackUpManager &&) = default;
    CXmlBackUpManager &operator=(CXmlBackUpManager &&) = default;

    // Reads the file at `path` (local 8-bit encoding), which becomes the stored path whatever the
    // result. The channels and disks are freed first. 0; -101 null path; -102 the file could not
    // be read or parsed; -201 no BackupManager root; -202 a Channel without Name (the channels
    // before it stay). Numbers that are absent read as 0; the name stays when absent.
    int32_t Load(const char *path);
    // Writes the store to the stored path: 0, -101 no path stored, -102 not written.
    int32_t Save() const;

    // Replaces the name whole (cut to 255 bytes on a character boundary); null changes nothing.
    void SetName(const char *name);
    // Appends a channel (the name cut to 35 bytes on a character boundary) and returns it.
    CXmlBackupChannel *AddChannel(int32_t devId, int32_t channelNo, const char *name, int32_t channeltype);
    CXmlBackupDisk *AddDisk(int32_t diskId);

    const std::vector<std::unique_ptr<CXmlBackupChannel>> &Channels() const { return m_channels; }
    const std::vector<std::unique_ptr<CXmlBackupDisk>> &Disks() const { return m_disks; }
    const std::string &GetPath() const { return m_path; }
    int32_t GetPacketTime() const { return m_packetTime; }
    int32_t GetCover() const { return m_cover; }
    int32_t GetLinkpackettime() const { return m_linkpackettime; }
    int32_t GetReservetime() const { return m_reservetime; }
    const char *GetName() const { return m_name; }

private:
    std::vector<std::unique_ptr<CXmlBackupChannel>> m_channels;  // in insertion order
    std::string m_path;                                          // of the last load, kept whole
    int32_t m_packetTime = 15;
    int32_t m_cover = 0;
    int32_t m_linkpackettime = 1;
    int32_t m_reservetime = 5;
    char m_name[kNameSize] = {};
    std::vector<std::unique_ptr<CXmlBackupDisk>> m_disks;  // in insertion order
};
