/*
 * Keeps the backup settings, the disks and the channels in memory and converts them to and from
 * XML. Load remembers its path, and Save writes to that same path, so a Load has to come before
 * the first Save. Disks and channels are rebuilt by each Load through AddDisk and AddChannel, in
 * file order.
 */
#include "data/xml_back_up_manager.h"

#include "common/logic_message.h"
#include "data/xml_store.h"

using tinyxml2::XMLElement;
using namespace tavro::xml;

// A null name leaves the current one, so a file without the Name attribute does not clear it.
void CXmlBackUpManager::SetName(const char *name) {
    if (name != nullptr) CopyTextField(m_name, name);
}

CXmlBackupChannel *CXmlBackUpManager::AddChannel(int32_t devId, int32_t channelNo, const char *name,
                                                 int32_t channeltype) {
    auto channel = std::make_unique<CXmlBackupChannel>();
    channel->channeltype = channeltype;
    channel->DevID = devId;
    channel->ChannelNo = channelNo;
    CopyTextField(channel->Name, name);
    // The list holds pointers to the channels, so the returned pointer survives later additions;
    // the next Load frees the channel.
    m_channels.push_back(std::move(channel));
    return m_channels.back().get();
}

CXmlBackupDisk *CXmlBackUpManager::AddDisk(int32_t diskId) {
    m_disks.push_back(std::make_unique<CXmlBackupDisk>(CXmlBackupDisk{diskId}));
    return m_disks.back().get();
}

int32_t CXmlBackUpManager::Load(const char *path) {
    if (path == nullptr) return kBadPath;
    // Emptied before the file is read: after a failed load both lists are empty, while the name
    // and the numbers keep their values.
    m_channels.clear();
    m_disks.clear();
    // Stored before the parse, so Save has a target even when the file could not be read.
    m_path = path;
    tinyxml2::XMLDocument doc;
    if (LoadDocument(path, &doc) != kOk) return kFileFailed;
    const XMLElement *root = doc.FirstChildElement("BackupManager");
    if (root == nullptr) return kNoRoot;
    if (const XMLElement *main = root->FirstChildElement("Maininfo")) {
        m_packetTime = Int32Or0(*main, "PacketTime");
        // Reduced to 0 or 1: a stored 5 becomes 1.
        m_cover = Int32Or0(*main, "Cover") != 0 ? 1 : 0;
        m_reservetime = Int32Or0(*main, "Reservetime");
        m_linkpackettime = Int32Or0(*main, "Linkpackettime");
        SetName(main->Attribute("Name"));
        for (const XMLElement *disk : Children(*main, "Disk")) AddDisk(Int32Or0(*disk, "Diskid"));
    }
    const XMLElement *channels = root->FirstChildElement("ChannelS");
    // No error, since Save leaves the element out when there are no channels.
    if (channels == nullptr) return kOk;
    for (const XMLElement *channel : Children(*channels, "Channel")) {
        const char *name = channel->Attribute("Name");
        // An absent name ends the load, and the channels added before it stay. An empty name is
        // accepted.
        if (name == nullptr) return kAttributeMissing;
        AddChannel(Int32Or0(*channel, "DevID"), Int32Or0(*channel, "ChannelNo"), name,
                   Int32Or0(*channel, "channeltype"));
    }
    return kOk;
}

int32_t CXmlBackUpManager::Save() const {
    if (m_path.empty()) return kBadPath;
    tinyxml2::XMLDocument doc;
    XMLElement *root = StartDocument(&doc, "BackupManager");
    XMLElement *main = root->InsertNewChildElement("Maininfo");
    main->SetAttribute("Name", m_name);
    SetSignedAttribute(main, "PacketTime", m_packetTime);
    SetSignedAttribute(main, "Cover", m_cover);
    SetSignedAttribute(main, "Reservetime", m_reservetime);
    SetSignedAttribute(main, "Linkpackettime", m_linkpackettime);
    for (const auto &disk : m_disks) SetSignedAttribute(main->InsertNewChildElement("Disk"), "Diskid", disk->Diskid);
    if (!m_channels.empty()) {
        XMLElement *channels = root->InsertNewChildElement("ChannelS");
        for (const auto &channel : m_channels) {
            XMLElement *element = channels->InsertNewChildElement("Channel");
            SetSignedAttribute(element, "DevID", channel->DevID);
            SetSignedAttribute(element, "ChannelNo", channel->ChannelNo);
            element->SetAttribute("Name", channel->Name);
            SetSignedAttribute(element, "channeltype", channel->channeltype);
        }
    }
    return SaveDocument(doc, m_path.c_str());
}
