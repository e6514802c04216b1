// Whether a printer's state allows an update, the status word the lists show,
// download errors, and the firmware version read over SNMP.
#pragma once

#include <QString>
#include <binding/BoundLibraries.h>
#include <config/AppSettings.h>
#include <prnnet/prnnet.h>

// [Granted] "S%02X*" for the state, else "S%02X%02d%03d" for state, class and
// code; a missing key (or section) grants nothing.
bool IsUpdateGranted(const ConfigSource& config, unsigned char printerState, unsigned char errorClass,
                     unsigned char errorCode);

// The status words of the printer lists, by their text numbers.
enum class StatusWord {
    NotComplete = 120, // ready to take the firmware: its state is granted
    Updating = 121, // state 199
    NotReady = 122, // its state is not granted (also shown when the status cannot be read)
    Completed = 123, // its transfer succeeded (the lists' finished state)
};

// Which word a printer's status gets: Updating for state 199, Completed when
// `completed`, NotComplete when the state is granted, else NotReady.
StatusWord PrinterStatusWord(const ConfigSource& config, const PRINTER_STATUS& status, bool completed);

// One of the texts 121 "Updating", 123 "Completed", 120 "Not complete",
// 122 "Not Ready" in the configured language, cut to size - 1 characters;
// returns the length. Reads the file for [Granted] when the state needs it.
int GetPrinterStatusText(const AppSettings& settings, const PRINTER_STATUS& status, bool completed,
                         QString& out, int size);
// The same with [Granted] taken from `config`, so that the rows of one list
// fill share one read of the file.
int GetPrinterStatusText(const AppSettings& settings, const ConfigSource& config,
                         const PRINTER_STATUS& status, bool completed, QString& out, int size);

// Error class 1 with error code 30..33.
bool IsDownloadError(unsigned char errorClass, unsigned char errorCode);
// "016-501", "016-502", "016-744", "016-745", or an empty text.
QString GetDownloadErrorName(unsigned char errorClass, unsigned char errorCode);

// Error bytes of a USB printer from its device ID; false when it cannot be
// read or decoded (or the USB libraries are missing).
bool ReadUsbErrorDetails(const BoundFunctions& bound, unsigned short deviceNumber, unsigned char& errorClass,
                         unsigned char& errorCode);
// Error bytes of a network printer from one quick status read (50 ms).
bool ReadNetErrorDetails(const BoundFunctions& bound, const char* address, const char* community,
                         unsigned char& errorClass, unsigned char& errorCode);

// The printer's firmware version text (family 4: IPv4, otherwise IPv6). A
// printer that does not answer gives an empty text and true; false when the
// text does not fit `size` bytes with its terminating zero. Safe to run on
// several threads at once.
bool GetFirmwareVersion(const BoundFunctions& bound, const char* address, const char* community, int family,
                        char* buffer, int size);

// The firmware version object.
inline constexpr const char* kFirmwareVersionOid = "1.3.6.1.4.1.32473.886.300.369.8531.1.2.1.0";
