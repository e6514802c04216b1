/*
 * Writes the recorder lines for what a trailer did to a package and for the end of an update. Both
 * functions read state, error and version from the model, so they must run before the model moves
 * on.
 */
#include "prnsim/PackageLog.h"

#include <string>

namespace prnsim {

void logTrailerOutcome(Recorder& recorder, const PrinterModel& model, unsigned index,
                       const PrinterModel::TrailerOutcome& outcome)
{
    using Package = PrinterModel::TrailerOutcome::Package;
    // A download error on the last file gives two lines, this one and then the rejection. On an
    // earlier file it stands alone, and the rejection follows with the last trailer.
    if (outcome.downloadError)
        recorder.log("dlerror file " + std::to_string(index)
                     + " error-class=" + std::to_string(model.errorClass())
                     + " error-code=" + std::to_string(model.errorCode()));
    switch (outcome.package) {
    case Package::None:
        break;
    case Package::Rejected:
        recorder.log("package rejected after file " + std::to_string(index) + ": download error");
        break;
    case Package::Cancelled:
        recorder.log("package cancelled after file " + std::to_string(index));
        break;
    case Package::UpdateStarted:
        recorder.log("update start state=" + std::to_string(model.state()) + " version="
                     + model.pendingVersion() + " time=" + std::to_string(model.settings().updateTimeMs));
        break;
    }
}

void finishAndLogUpdate(Recorder& recorder, PrinterModel& model)
{
    model.finishUpdate();
    // An update that hangs leaves the model down, so it gets its own line instead of "done".
    if (model.down()) {
        recorder.log("update hung state=" + std::to_string(model.state())
                     + " version=" + model.firmwareVersion());
        return;
    }
    recorder.log("update done state=" + std::to_string(model.state())
                 + " version=" + model.firmwareVersion());
}

} // namespace prnsim
