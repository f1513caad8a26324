/*
 * Turns the alarm linkage file into objects owned by the store and writes them back. Load parses
 * the document, then passes each AlarmDevice element to ReadDevice and the AlarmSet element to
 * ReadAlarmSets; both create an object in the store first and fill it in place, so an error part
 * way leaves the objects made so far. Reading and writing share one table of type codes and
 * element names, which keeps the two directions in step.
 */
#include "data/xml_alarm_link_manager.h"

#include <iterator>

#include "data/xml_store.h"

using tinyxml2::XMLElement;
using namespace tavro::xml;

namespace {

// The alarm types in the order the file visits them, with their element names.
struct AlarmTypeName {
    int16_t code;
    const char *element;
};
// The element names are the file format, spelling included: a changed name would no longer match
// the files already saved. A type code that is not in this table is neither read nor written.
constexpr AlarmTypeName kFileOrder[] = {
    {1, "MotionDetecet"},
    {3, "VideoLost"},
    {0, "AlarmSensor"},
    {2, "VideoShelter"},
};

// Reads the numbers of an alarm type under AlarmDevice, each stored as it is read.
int32_t ReadTypeFields(const XMLElement &element, CXmlAlarmType *type) {
    // Fields and names are paired by index, so both arrays need the same order and length. If
    // TimeBefore is missing, AlarmRecord is already stored, while TimeAfter is not reached and
    // keeps its default of 60.
    int16_t *const fields[] = {&type->AlarmRecord, &type->TimeBefore, &type->TimeAfter,
                               &type->Emap,        &type->Capture,    &type->Sound};
    const char *const names[] = {"AlarmRecord", "TimeBefore", "TimeAfter", "Emap", "Capture", "Sound"};
    for (size_t i = 0; i < std::size(names); ++i)
        if (!ReadInt16(element, names[i], fields[i])) return kNumberMissing;
    return kOk;
}

// The chain stops at the first number that cannot be read, which leaves the policy half filled;
// the caller then returns without adding it.
int32_t ReadPolicy(const XMLElement &element, CXmlAlarmPolicy *policy) {
    const bool complete =
        ReadInt32(element, "DevID", &policy->DevID) && ReadInt16(element, "Channel", &policy->Channel) &&
        ReadInt16(element, "window", &policy->window) && ReadInt32(element, "stayTime", &policy->stayTime) &&
        ReadInt16(element, "Prepoint", &policy->Prepoint) && ReadInt32(element, "Decoder", &policy->Decoder) &&
        ReadInt16(element, "DecoderChanner", &policy->DecoderChanner);
    return complete ? kOk : kNumberMissing;
}

// The three key numbers are read before anything is created, so a device with an incomplete key
// leaves no entry. After that the device is in the store, and a later error does not take it out
// again.
int32_t ReadDevice(const XMLElement &element, CXmlAlarmLinkManager *store) {
    int32_t devId = 0;
    int16_t channel = 0;
    int16_t channelType = 0;
    if (!ReadInt32(element, "DevID", &devId) || !ReadInt16(element, "Channel", &channel) ||
        !ReadInt16(element, "ChannelType", &channelType))
        return kNumberMissing;
    // A second AlarmDevice element with the same three numbers replaces the first one together
    // with its types and policies.
    CXmlAlarmDevice *device = store->CreateDevice(devId, channel, channelType);
    for (const AlarmTypeName &name : kFileOrder) {
        // Only the first element of each type counts. A type without an element is no error and
        // stays absent from the device.
        const XMLElement *typeElement = element.FirstChildElement(name.element);
        if (typeElement == nullptr) continue;
        CXmlAlarmType *type = device->CreateAlarmType(name.code);
        if (const int32_t result = ReadTypeFields(*typeElement, type); result != kOk) return result;
        for (const XMLElement *policyElement : Children(*typeElement, "Policy")) {
            // A fresh policy for each element, so no value carries over from the one before.
            CXmlAlarmPolicy policy;
            if (const int32_t result = ReadPolicy(*policyElement, &policy); result != kOk) return result;
            type->AddPolicy(policy);
        }
    }
    return kOk;
}

// Replaces only the sets whose element is present; a set of another type keeps its earlier values.
int32_t ReadAlarmSets(const XMLElement &alarmSet, CXmlAlarmLinkManager *store) {
    for (const AlarmTypeName &name : kFileOrder) {
        const XMLElement *element = alarmSet.FirstChildElement(name.element);
        if (element == nullptr) continue;
        CXmlAlarmSet *set = store->CreateAlarmSet(name.code);
        if (!ReadInt16(*element, "Enable", &set->Enable) || !ReadInt16(*element, "Sound", &set->Sound) ||
            !ReadInt16(*element, "Capture", &set->Capture))
            return kNumberMissing;
        // The result is not checked, so a missing sound path does not end the load as a missing
        // number does.
        ReadText(*element, "SoundPath", set->SoundPath);
    }
    return kOk;
}

}  // namespace

// Adding may move the stored policies, so references taken from Policies() before this call must
// not be used after it.
int32_t CXmlAlarmType::AddPolicy(const CXmlAlarmPolicy &policy) {
    m_policies.push_back(policy);
    return 0;
}

// The device owns the type. The returned pointer is valid until the same code is created again or
// the device is destroyed.
CXmlAlarmType *CXmlAlarmDevice::CreateAlarmType(int16_t code) {
    std::unique_ptr<CXmlAlarmType> &slot = m_types[code];
    slot = std::make_unique<CXmlAlarmType>(code);
    return slot.get();
}

const CXmlAlarmType *CXmlAlarmDevice::GetAlarmType(int16_t code) const {
    const auto it = m_types.find(code);
    return it != m_types.end() ? it->second.get() : nullptr;
}

// The separators keep the numbers apart: device 1 with channel 11 gives "1:11:0", device 11 with
// channel 1 gives "11:1:0".
std::string CXmlAlarmLinkManager::DeviceKey(int32_t devId, int16_t channel, int16_t channelType) {
    return std::to_string(devId) + ':' + std::to_string(channel) + ':' + std::to_string(channelType);
}

// The index operator makes an empty slot for a new key, and the assignment fills it or frees the
// device held there. Pointers to the former device are invalid from then on.
CXmlAlarmDevice *CXmlAlarmLinkManager::CreateDevice(int32_t devId, int16_t channel, int16_t channelType) {
    std::unique_ptr<CXmlAlarmDevice> &slot = m_devices[DeviceKey(devId, channel, channelType)];
    slot = std::make_unique<CXmlAlarmDevice>(devId, channel, channelType);
    return slot.get();
}

CXmlAlarmSet *CXmlAlarmLinkManager::CreateAlarmSet(int16_t code) {
    std::unique_ptr<CXmlAlarmSet> &slot = m_alarmSets[code];
    slot = std::make_unique<CXmlAlarmSet>();
    // The set is constructed without its code, so the code is written here to agree with the map
    // key.
    slot->type = code;
    return slot.get();
}

const CXmlAlarmSet *CXmlAlarmLinkManager::GetAlarmSet(int16_t code) const {
    const auto it = m_alarmSets.find(code);
    return it != m_alarmSets.end() ? it->second.get() : nullptr;
}

int32_t CXmlAlarmLinkManager::Load(const char *path) {
    if (path == nullptr) return kBadPath;
    tinyxml2::XMLDocument doc;
    if (LoadDocument(path, &doc) != kOk) return kFileFailed;
    // Cleared only after the parse has succeeded, so an unreadable file costs nothing of what is
    // held. The alarm sets are not cleared.
    m_devices.clear();
    const XMLElement *root = doc.FirstChildElement("AlarmLink");
    if (root == nullptr) return kNoRoot;
    // The first device that fails ends the load, and the AlarmSet element is then not read at all.
    for (const XMLElement *element : Children(*root, "AlarmDevice"))
        if (const int32_t result = ReadDevice(*element, this); result != kOk) return result;
    const XMLElement *alarmSet = root->FirstChildElement("AlarmSet");
    return alarmSet != nullptr ? ReadAlarmSets(*alarmSet, this) : kOk;
}

int32_t CXmlAlarmLinkManager::Save(const char *path) const {
    if (path == nullptr) return kBadPath;
    tinyxml2::XMLDocument doc;
    XMLElement *root = StartDocument(&doc, "AlarmLink");
    // Written even when no set is held; it is then an empty element, which loads without error.
    XMLElement *alarmSet = root->InsertNewChildElement("AlarmSet");
    for (const AlarmTypeName &name : kFileOrder) {
        const CXmlAlarmSet *set = GetAlarmSet(name.code);
        if (set == nullptr) continue;
        XMLElement *element = alarmSet->InsertNewChildElement(name.element);
        SetSignedAttribute(element, "Enable", set->Enable);
        SetSignedAttribute(element, "Sound", set->Sound);
        SetSignedAttribute(element, "Capture", set->Capture);
        element->SetAttribute("SoundPath", set->SoundPath);
    }
    // Devices go out in the text order of their keys, not in the order they were created.
    for (const auto &entry : m_devices) {
        const CXmlAlarmDevice &device = *entry.second;
        XMLElement *deviceElement = root->InsertNewChildElement("AlarmDevice");
        // Device numbers are written unsigned: a DevID of -1 goes out as 4294967295.
        SetUnsignedAttribute(deviceElement, "DevID", static_cast<uint32_t>(device.GetDevID()));
        SetSignedAttribute(deviceElement, "Channel", device.GetChannel());
        SetSignedAttribute(deviceElement, "ChannelType", device.GetChannelType());
        for (const AlarmTypeName &name : kFileOrder) {
            const CXmlAlarmType *type = device.GetAlarmType(name.code);
            if (type == nullptr) continue;
            XMLElement *typeElement = deviceElement->InsertNewChildElement(name.element);
            SetSignedAttribute(typeElement, "AlarmRecord", type->AlarmRecord);
            SetSignedAttribute(typeElement, "TimeBefore", type->TimeBefore);
            SetSignedAttribute(typeElement, "TimeAfter", type->TimeAfter);
            SetSignedAttribute(typeElement, "Emap", type->Emap);
            SetSignedAttribute(typeElement, "Capture", type->Capture);
            SetSignedAttribute(typeElement, "Sound", type->Sound);
            for (const CXmlAlarmPolicy &policy : type->Policies()) {
                XMLElement *policyElement = typeElement->InsertNewChildElement("Policy");
                SetUnsignedAttribute(policyElement, "DevID", static_cast<uint32_t>(policy.DevID));
                SetSignedAttribute(policyElement, "Channel", policy.Channel);
                SetSignedAttribute(policyElement, "window", policy.window);
                SetSignedAttribute(policyElement, "Prepoint", policy.Prepoint);
                SetSignedAttribute(policyElement, "stayTime", policy.stayTime);
                SetUnsignedAttribute(policyElement, "Decoder", static_cast<uint32_t>(policy.Decoder));
                SetSignedAttribute(policyElement, "DecoderChanner", policy.DecoderChanner);
            }
        }
    }
    return SaveDocument(doc, path);
}
