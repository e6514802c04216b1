// The two channels a package travels over: a raw-port connection per file to
// a network printer, and one USB channel per package.
#pragma once

#include "transfer/SendCore.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <binding/BoundLibraries.h>
#include <chrono>
#include <string>

class NetworkChannel : public SendChannel
{
public:
    // `timeoutMs` bounds the connect, every write, and the wait in finish().
    NetworkChannel(const BoundFunctions& bound, QByteArray address, int port, int timeoutMs);
    ~NetworkChannel() override;
    NetworkChannel(const NetworkChannel&) = delete;
    NetworkChannel& operator=(const NetworkChannel&) = delete;

    // Connecting tries `attempts` times (at least once), pausing `pause` before
    // each retry. One attempt unless set.
    void setConnectAttempts(int attempts, std::chrono::milliseconds pause);
    // Connecting gives up once `*stop` is nonzero (lastError() ECANCELED): it
    // is looked at between attempts and at least every half second while an
    // attempt waits for the printer's answer. Without it (the default) an
    // attempt waits as long as the system's connect does.
    void setStop(const std::atomic<int>* stop) { m_stop = stop; }

    // A new connection (the previous one, if any, is closed first).
    bool open() override;
    int write(const unsigned char* data, int len) override;
    // Repeats the write for the bytes not yet taken until all are or a call takes none.
    int writeTrailer(const unsigned char* data, int len) override;
    // Half-closes the connection and waits, bounded by the time-out, for the
    // printer to close its side having taken everything; then closes. A reset,
    // an error or the time-out is false.
    bool finish() override;
    void close() override;
    int lastError() const override { return m_error; }

private:
    // One connect attempt: the socket, or -1 with m_error set.
    int connectOnce();
    bool stopped() const { return m_stop && m_stop->load() != 0; }

    const BoundFunctions& m_bound;
    QByteArray m_address;
    int m_port;
    int m_timeoutMs;
    int m_socket = -1;
    int m_error = 0;
    int m_attempts = 1;
    std::chrono::milliseconds m_retryPause { 0 };
    const std::atomic<int>* m_stop = nullptr;
};

class UsbChannel : public SendChannel
{
public:
    UsbChannel(const BoundFunctions& bound, const QString& printerName);
    ~UsbChannel() override;
    UsbChannel(const UsbChannel&) = delete;
    UsbChannel& operator=(const UsbChannel&) = delete;

    // Opens the channel by printer name; false when it cannot be had.
    bool connect();
    // The printer's status record; false when it cannot be read.
    bool readStatus(PRINTER_STATUS& status) const;

    bool open() override { return m_handle != 0; }
    int write(const unsigned char* data, int len) override;
    // The USB library takes every byte before a write returns: nothing to wait for.
    bool finish() override { return true; }
    void close() override;

private:
    const BoundFunctions& m_bound;
    std::u16string m_name;
    PRNUSB_HANDLE m_handle = 0;
};

// The direct channel of libprndev to the printer with that device number, one
// per package: opened by open() of the first file, kept for the following ones.
class DirectUsbChannel : public SendChannel
{
public:
    DirectUsbChannel(const BoundFunctions& bound, unsigned short deviceNumber);
    ~DirectUsbChannel() override;
    DirectUsbChannel(const DirectUsbChannel&) = delete;
    DirectUsbChannel& operator=(const DirectUsbChannel&) = delete;

    // Opens the channel (once); false when it cannot be had.
    bool connect();

    bool open() override { return m_open; }
    // One DUWriteData: the whole block, or -1.
    int write(const unsigned char* data, int len) override;
    // The library takes every byte before a write returns: nothing to wait for.
    bool finish() override { return true; }
    void close() override;

private:
    const BoundFunctions& m_bound;
    unsigned short m_device;
    bool m_open = false;
};
