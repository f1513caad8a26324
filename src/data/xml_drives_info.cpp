/*
 * Keeps a list of drive paths without duplicates, held as QString and converted to and from the
 * local 8-bit encoding where it meets the XML. Load adds through AddDrive, so repeats in a file
 * collapse to their first position.
 */
#include "data/xml_drives_info.h"

#include "data/xml_store.h"

using tinyxml2::XMLElement;
using namespace tavro::xml;

int32_t CXmlDrivesInfo::AddDrive(const QString &drive) {
    if (m_drives.contains(drive, Qt::CaseSensitive)) return 0;
    m_drives.append(drive);
    return 1;
}

int32_t CXmlDrivesInfo::Load(const char *path) {
    if (path == nullptr) return kBadPath;
    tinyxml2::XMLDocument doc;
    if (LoadDocument(path, &doc) != kOk) return kFileFailed;
    // Cleared after the parse, so an unreadable file keeps the old list, while a missing root
    // leaves it empty.
    m_drives.clear();
    const XMLElement *root = doc.FirstChildElement("DrivesInfo");
    if (root == nullptr) return kNoRoot;
    for (const XMLElement *drive : Children(*root, "Drive")) {
        const char *filePath = drive->Attribute("FilePath");
        if (filePath == nullptr) return kAttributeMissing;
        AddDrive(QString::fromLocal8Bit(filePath));
    }
    return kOk;
}

int32_t CXmlDrivesInfo::Save(const char *path) const {
    if (path == nullptr) return kBadPath;
    tinyxml2::XMLDocument doc;
    XMLElement *root = StartDocument(&doc, "DrivesInfo");
    for (const QString &drive : m_drives)
        root->InsertNewChildElement("Drive")->SetAttribute("FilePath", drive.toLocal8Bit().constData());
    return SaveDocument(doc, path);
}
