// Values worked out from the configuration alone (a resource's type and
// group, a group's resources in dependency order), kept while the trees the
// configuration library serves stay the same. Every request still reloads
// the configuration first; a reload that finds new bytes (or a policy load)
// moves the library's serial and with it drops everything kept here.
//
//     unsigned long serial = xmllib_config_serial();
//     if (!memo.get(serial, key, &value)) {
//         ... work value out ...
//         memo.put(serial, key, value);  // kept only when the serial still holds
//     }
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vtqxml.h"

template <typename Value>
class ConfMemo {
public:
    bool get(unsigned long serial, const std::string &key, Value *out) {
        std::lock_guard<std::mutex> g(mu_);
        if (serial != serial_) return false;
        auto it = map_.find(key);
        if (it == map_.end()) return false;
        *out = it->second;
        return true;
    }

    // Keeps `value`, worked out after `serial` was read, unless the trees
    // changed meanwhile.
    void put(unsigned long serial, const std::string &key, const Value &value) {
        std::lock_guard<std::mutex> g(mu_);
        if (xmllib_config_serial() != serial) return;
        if (serial != serial_) {
            map_.clear();
            serial_ = serial;
        }
        if (map_.size() >= kMaxEntries) return;  // more keys than objects a configuration holds
        map_[key] = value;
    }

private:
    static constexpr size_t kMaxEntries = 65536;
    std::mutex mu_;
    unsigned long serial_ = ~0UL;
    std::unordered_map<std::string, Value> map_;
};
