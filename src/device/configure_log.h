// CDeviceLogPages: the state of the device-log query of the configuration module (the running
// query's condition and device, the pages read so far and the page shown).
//
// A query belongs to the device it was started for; the pages it read are kept, numbered from 0,
// until the next new query or the module's end. Touched only on the module thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>

#include "device/device_log_parser.h"

class CDeviceLogPages {
public:
    CDeviceLogPages() { std::memset(&condition, 0, sizeof condition); }

    // A new query for the device: nothing read yet, no page shown, the end unknown, the pages of
    // the previous query dropped.
    void Start(int32_t device) {
        hasQuery = true;
        deviceId = device;
        pagesFetched = 0;
        currentPage = -1;
        lastPage = -1;
        pages.clear();
    }
    // True when a query runs for this device.
    bool Belongs(int32_t device) const { return hasQuery && deviceId == device; }
    // Keeps a page just read under the next number and shows it.
    void Add(tavro::DeviceLogPage page) {
        pages[pagesFetched] = std::move(page);
        ++pagesFetched;
        ++currentPage;
    }
    // The kept page of that number, or null.
    const tavro::DeviceLogPage *Page(int32_t number) const {
        auto it = pages.find(number);
        return it == pages.end() ? nullptr : &it->second;
    }

    bool hasQuery = false;
    int32_t deviceId = 0;
    int32_t currentPage = -1;             // the page shown last
    int32_t lastPage = -1;                // the number of pages after which the device had no more; -1 unknown
    int32_t pagesFetched = -1;            // pages read by the running query
    tavro::DeviceLogCondition condition;  // only its position moves during a query
    std::map<int32_t, tavro::DeviceLogPage> pages;
};
