// The channels a library holds open for its callers, by key (libprndev: the
// device number; libprnusb: its connection handle). Shared between the
// exports and any thread that calls them.
#pragma once

#include "UsbPrinter.h"

#include <map>
#include <memory>
#include <mutex>

namespace usbcore {

template<class Key> class ChannelTable
{
public:
    std::shared_ptr<Channel> find(Key key)
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_open.find(key);
        return it == m_open.end() ? nullptr : it->second;
    }
    // The open channel to that device, whatever its key.
    std::shared_ptr<Channel> findDevice(DeviceNumber number)
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [key, channel] : m_open) {
            if (channel->device().deviceNumber() == number)
                return channel;
        }
        return nullptr;
    }
    // False when the key is taken already.
    bool insert(Key key, std::shared_ptr<Channel> channel)
    {
        std::lock_guard lock(m_mutex);
        return m_open.emplace(key, std::move(channel)).second;
    }
    // Removes the channel and hands it over (its last owner closes it).
    std::shared_ptr<Channel> take(Key key)
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_open.find(key);
        if (it == m_open.end())
            return nullptr;
        auto channel = std::move(it->second);
        m_open.erase(it);
        return channel;
    }

private:
    std::mutex m_mutex;
    std::map<Key, std::shared_ptr<Channel>> m_open;
};

// Runs an export's body; an exception (out of memory) becomes its failure result.
template<class Body> auto noThrow(decltype(std::declval<Body>()()) failure, Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

} // namespace usbcore
