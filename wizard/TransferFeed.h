// What the network and USB transfer threads share: the transfer results a row
// can hold, and the progress bar fed from the bytes sent to one printer.
#pragma once

#include "DownloadProgress.h"

#include <algorithm>
#include <transfer/SendCore.h>

namespace wizard {

// Transfer results a row can hold.
inline constexpr int kTransferNotSent = 1;
inline constexpr int kTransferDone = 0;
inline constexpr int kTransferFailed = 2;

// The data fill the bar to here; the final watch does the rest.
inline constexpr int kDataShare = 95;

// Feeds the bar from the bytes sent to this printer over all its files.
class ProgressFeed : public SendObserver
{
public:
    ProgressFeed(TransferView& view, const DownloadContext& context, qint64 totalSize, int& position)
        : m_view(view)
        , m_context(context)
        , m_total(totalSize)
        , m_position(position)
    {
    }
    void fileStarted(int, int, const QString&, uint64_t) override
    {
        m_before += m_lastSent;
        m_lastSent = 0;
    }
    void blockSent(int, int, uint64_t sent, uint64_t, int) override
    {
        m_lastSent = sent;
        if (m_context.stopState != kStopNone || m_total <= 0)
            return; // a package of no declared size shows no data progress
        const uint64_t bytes = m_before + sent;
        const auto percent
            = static_cast<int>(std::min<uint64_t>(bytes * 100 / static_cast<uint64_t>(m_total), 100));
        m_position = percent * kDataShare / 100;
        m_view.setProgress(m_position);
    }

private:
    TransferView& m_view;
    const DownloadContext& m_context;
    qint64 m_total;
    int& m_position;
    uint64_t m_before = 0;
    uint64_t m_lastSent = 0;
};

} // namespace wizard
