// The log lines a printer writes when a file's trailer changes its package
// state, shared by every simulator that takes the firmware stream apart.
#pragma once

#include "prnsim/PrinterModel.h"
#include "prnsim/Recorder.h"

namespace prnsim {

// Logs what the trailer of file `index` did (download error, package
// rejected, cancelled or update started).
void logTrailerOutcome(Recorder& recorder, const PrinterModel& model, unsigned index,
                       const PrinterModel::TrailerOutcome& outcome);

// The update time is over: finishes the update and logs it.
void finishAndLogUpdate(Recorder& recorder, PrinterModel& model);

} // namespace prnsim
