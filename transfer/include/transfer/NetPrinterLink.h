// A network printer as a printer turn reaches it: its status over SNMP, its
// raw print port with one connection per file. The wizard's network transfer
// and the fleet use the same link and rules.
#pragma once

#include "transfer/PrinterTurn.h"

#include <QString>
#include <memory>

class AppSettings;
struct BoundFunctions;

// The watch after a file runs once its connection has ended; the final watch
// bears two silent reads; a printer without variant code has no MCU file.
inline constexpr TurnPolicy kNetworkTurnPolicy { .finalWatchMisses = 3, .mcuFileNeedsVariant = true };

// The link to the printer at `address` for one turn, with the community of
// `context` (everything borrowed must outlive the link).
std::unique_ptr<PrinterLink> MakeNetPrinterLink(const AppSettings& settings, const BoundFunctions& bound,
                                                const QString& address, const DownloadContext& context);
