// The built-in world: one device or more of each vendor family, all on loopback addresses.
// README.md lists the same devices and their credentials; keep the two together.
#include "sim/world.h"

namespace tavro_sim {

// The text is a string literal, so the pointer stays valid for the whole run and is not to be
// freed. Entries refer to one another by id: the account cloud-demo lists recorder and
// gate-camera, and ParseCloudAccounts fails with "no device with the id" if one of them is renamed
// in the device list alone. The serial, name, user and password of those devices also have to fit
// the account limits; the recorder's serial, for example, has 16 of 19 characters. The entry under
// "lan" only answers searches and has no id for an account to name.
const char *World::DefaultWorldJson() {
    // The delimiter json lets quotes and parentheses stand unescaped in the text. The umlauts in
    // the voice texts need the file kept as UTF-8. Vendor numbers are those of enum Vendor.
    // Several devices share a port and are told apart by address, so a new one needs an address of
    // its own. Sizes must be multiples of 8 and fps 1 to 30. Equal video profiles share one cached
    // clip: the seven devices have four different main streams. network-recorder sets channels to
    // 0 because a profile starts with 1, which would make TotalChannels 9 instead of 8.
    return R"json({
  "devices": [
    {
      "id": "recorder", "vendor": 0, "address": "127.0.0.10", "port": 34567,
      "user": "admin", "password": "admin123",
      "users": [ { "name": "viewer", "password": "view123" } ],
      "name": "Lobby Recorder", "serial": "TVR4A10000000001", "cloudId": "CLD4A100001",
      "mac": "00:12:34:4a:10:01", "deviceType": 1,
      "channels": 4, "alarmInputs": 4, "alarmOutputs": 1,
      "lan": { "httpPort": 8080, "sslPort": 8443, "udpPort": 34568, "maxConnections": 16,
               "netMode": 1, "deviceKind": 2, "model": "SIM-NVR-4CH", "buildDate": "2025-06-01" },
      "video": { "codec": "h264", "width": 352, "height": 288, "fps": 25 },
      "recordings": [
        { "channel": 0, "count": 24, "day": -1, "first": "00:00:00", "every": 3600, "seconds": 12,
          "tags": [ "[R]", "[M]", "[A]", "[H]", "[M][A]", "" ] },
        { "channel": 2, "count": 150, "day": -1, "first": "00:05:00", "every": 540, "seconds": 6 },
        { "channel": 3, "count": 128, "day": -1, "first": "00:05:00", "every": 600, "seconds": 6 }
      ]
    },
    {
      "id": "gate-camera", "vendor": 0, "address": "127.0.0.11", "port": 34567,
      "user": "admin", "password": "admin123",
      "name": "Gate Camera", "serial": "TVR4A11000000002", "mac": "00:12:34:4a:11:02",
      "channels": 1, "alarmInputs": 1, "alarmOutputs": 1, "audio": true,
      "video": { "codec": "h265", "width": 320, "height": 240, "fps": 25 },
      "json": {
        "fVideo.Volume": [ { "AudioMode": "Single", "LeftVolume": 50, "RightVolume": 50 } ],
        "Ability.VoiceTipType": { "VoiceTip": [
          { "VoiceEnum": 0, "VoiceText": "Default" },
          { "VoiceEnum": 1, "VoiceText": "Zone überwacht" },
          { "VoiceEnum": 2, "VoiceText": "Bitte zurücktreten" } ] },
        "ChannelCameraAbility": [ { "Count": 2, "ElecLevel": 60, "Luminace": 45,
          "Speeds": [ "0x01", "0x02", "0x04", "0x08" ], "Status": 1, "SupportIntellDoubleLight": 1,
          "SupportPreventOverExpo": 1, "Version": "2.1" } ],
        "ChannelSystemFunction@SupportPeaInHumanPed": [ true ]
      },
      "recordings": [
        { "channel": 0, "count": 12, "day": -1, "first": "01:00:00", "every": 7200, "seconds": 10,
          "tags": [ "[R]", "[M]" ] }
      ]
    },
    {
      "id": "fisheye-camera", "vendor": 10, "address": "127.0.0.12", "port": 34567,
      "user": "admin", "password": "fish1234",
      "name": "Hall Fisheye", "serial": "TVR4A12000000003", "mac": "00:12:34:4a:12:03",
      "channels": 1, "fisheye": true,
      "video": { "codec": "h264", "width": 320, "height": 320, "fps": 15 }
    },
    {
      "id": "network-recorder", "vendor": 8, "address": "127.0.0.13", "port": 34567,
      "user": "admin", "password": "nvr12345",
      "name": "Yard Recorder", "serial": "TVR4A13000000004", "mac": "00:12:34:4a:13:04", "deviceType": 2,
      "channels": 0, "digitalChannels": 8, "alarmInputs": 2,
      "video": { "codec": "h264", "width": 176, "height": 144, "fps": 10 },
      "json": {
        "HumanRuleLimit": { "dwLowObjectType": "0x00000003", "dwHighObjectType": "0x00000000",
          "dwAreaLine": "0x00000007", "LineNum": 8, "dwLineDirect": "0x00000003", "AreaNum": 8,
          "dwAreaDirect": "0x00000007" }
      }
    },
    {
      "id": "onvif-camera", "vendor": 1, "address": "127.0.0.20", "port": 80,
      "user": "admin", "password": "onvif123",
      "name": "Parking ONVIF Camera", "serial": "ONV2000000000005", "mac": "00:12:34:20:00:05",
      "channels": 1,
      "video": { "codec": "h264", "width": 352, "height": 288, "fps": 25 }
    },
    {
      "id": "hikvision-camera", "vendor": 2, "address": "127.0.0.30", "port": 8000,
      "user": "admin", "password": "hik12345",
      "name": "Dock Camera", "serial": "HIK3000000000006", "mac": "00:12:34:30:00:06",
      "channels": 1,
      "video": { "codec": "h264", "width": 352, "height": 288, "fps": 25 }
    },
    {
      "id": "dahua-recorder", "vendor": 3, "address": "127.0.0.40", "port": 37777,
      "user": "admin", "password": "dahua123",
      "name": "Office Recorder", "serial": "DAH4000000000007", "mac": "00:12:34:40:00:07",
      "channels": 4, "alarmInputs": 2,
      "video": { "codec": "h265", "width": 320, "height": 240, "fps": 25 },
      "recordings": [
        { "channel": 0, "count": 24, "day": -1, "first": "00:30:00", "every": 3600, "seconds": 10,
          "tags": [ "[R]", "[A]" ] }
      ]
    }
  ],
  "lan": [
    {
      "vendor": 0, "name": "Unregistered Camera", "address": "127.0.0.50", "port": 34567,
      "mac": "00:12:34:56:78:9a", "serial": "", "dhcp": true
    }
  ],
  "cloudAccounts": [
    { "name": "cloud-demo", "password": "cloud123", "devices": [ "recorder", "gate-camera" ] }
  ]
})json";
}

}  // namespace tavro_sim
