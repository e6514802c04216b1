/*
 * Models one simulated printer: its settings, the runtime state that starts from them, and the
 * answers built from both. objects() lists the SNMP values, with the status record embedded in the
 * device ID, so a change of state or error shows in the next answer. Trailers drive the package:
 * onTrailer counts files and may start an update, and finishUpdate ends it. reload() merges
 * changed settings into the running model.
 */
#include "prnsim/PrinterModel.h"

#include "prnsim/Digest.h"

#include <algorithm>

namespace prnsim {

namespace {

ber::Bytes oid(const std::string& dotted)
{
    // Every identifier passed here is a constant or was checked when read.
    return ber::encodeOid(dotted).value_or(ber::Bytes {});
}

ber::Bytes textBytes(const std::string& s)
{
    return ber::Bytes(s.begin(), s.end());
}

} // namespace

PrinterModel::PrinterModel(const PrinterSettings& settings, size_t ordinal)
    : m_settings(settings)
{
    // Without a configured address the last byte comes from the ordinal, so printers 0 and 1 end
    // in 01 and 02 and stay distinguishable.
    m_physAddress = settings.physAddress.value_or(
        ber::Bytes { 0x02, 0x50, 0x52, 0x4E, 0x00, static_cast<uint8_t>(ordinal + 1) });
    m_portObject = settings.portObject.value_or(settings.rawPort);
    // These are runtime copies: updates and download errors change them while m_settings keeps the
    // configured values.
    m_state = settings.state;
    m_errorClass = settings.errorClass;
    m_errorCode = settings.errorCode;
    m_fwVersion = settings.fwVersion;
}

std::vector<MibObject> PrinterModel::objects() const
{
    std::vector<MibObject> list {
        { oid(oids::kSysObjectId), ber::kObjectId, oid(m_settings.sysObjectId) },
        { oid(oids::kSysName), ber::kOctetString, textBytes(m_settings.sysName.value_or(m_settings.name)) },
        { oid(oids::kIfPhysAddressPrefix + std::to_string(m_settings.physIndex)), ber::kOctetString,
          m_physAddress },
        { oid(oids::kRawPort), ber::kInteger, ber::encodeInteger(m_portObject) },
        { oid(oids::kDeviceId), ber::kOctetString, textBytes(deviceId()) },
        { oid(oids::kFirmwareVersion), ber::kOctetString, textBytes(m_fwVersion) },
        { oid(oids::kVariantCode), ber::kOctetString, textBytes(m_settings.variant) },
    };
    if (m_settings.printerMib) {
        list.push_back({ oid(oids::kHrDeviceType), ber::kObjectId, oid(oids::kHrDevicePrinter) });
        list.push_back({ oid(oids::kHrDeviceDescr), ber::kOctetString,
                         textBytes(m_settings.mfg + " " + m_settings.model) });
        list.push_back({ oid(oids::kPpmDeviceId), ber::kOctetString, textBytes(deviceId()) });
    }
    // Sorting compares the decoded numbers, which is the order SNMP walks follow. As text, an
    // identifier ending in .10 would wrongly come before one ending in .9.
    std::sort(list.begin(), list.end(), [](const MibObject& a, const MibObject& b) {
        const auto x = ber::decodeOid(a.oid).value_or(std::vector<uint32_t> {});
        const auto y = ber::decodeOid(b.oid).value_or(std::vector<uint32_t> {});
        return x < y;
    });
    return list;
}

snmp::ErrorStatus PrinterModel::checkSet(const snmp::VarBind& binding) const
{
    // SNMPv1 answers noSuchName for objects that cannot be written (RFC 1157, 4.1.5).
    if (binding.oid != oid(oids::kRawPort))
        return snmp::kNoSuchName;
    const auto value = ber::decodeInteger(binding.value);
    // The tag is checked as well as the content, and the value must be present before it is
    // dereferenced. Ports 1 to 65535 pass; 0 and 65536 give badValue.
    if (binding.tag != ber::kInteger || !value || *value < 1 || *value > 65535)
        return snmp::kBadValue;
    return snmp::kNoError;
}

void PrinterModel::applySet(const snmp::VarBind& binding)
{
    // The check is repeated here, so a binding that fails it changes nothing even if the caller
    // did not ask first.
    if (checkSet(binding) == snmp::kNoError)
        m_portObject = ber::decodeInteger(binding.value).value_or(m_portObject);
}

std::array<uint8_t, kStatusRecordSize> PrinterModel::statusRecord() const
{
    // Filler bytes count up, so that a decoder reading the wrong offset shows it.
    std::array<uint8_t, kStatusRecordSize> record {};
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i);
    // The real fields are written after the filler, which would otherwise overwrite them.
    record[kStateOffset] = m_state;
    record[kErrorClassOffset] = m_errorClass;
    record[kErrorCodeOffset] = m_errorCode;
    return record;
}

std::string PrinterModel::deviceId() const
{
    const auto record = statusRecord();
    // Base64 has no semicolon in its alphabet, so the record cannot break the field separators.
    return "MFG:" + m_settings.mfg + ";MDL:" + m_settings.model + ";STS:" + base64Encode(record) + ";";
}

AgentOptions PrinterModel::agentOptions() const
{
    AgentOptions o;
    o.readCommunity = m_settings.community;
    o.writeCommunity = m_settings.writeCommunity;
    o.noSuchName = m_settings.faults.noSuchName;
    o.malformed = m_settings.faults.malformed;
    o.oversize = m_settings.faults.oversize;
    o.maxReply = m_settings.maxReply;
    return o;
}

PrinterModel::TrailerOutcome PrinterModel::onTrailer(const Trailer& trailer)
{
    TrailerOutcome out;
    out.known = trailer == kTrailerNext || trailer == kTrailerLast || trailer == kTrailerCancel;
    // Every trailer counts as a file, even an unknown one, which leaves the package open.
    ++m_filesInPackage;
    // Zero switches this fault off. With dlErrorFile = 2 the second file of each package fails,
    // and the failure is remembered until the package ends. This runs before the trailer is
    // judged, so an error on the last file itself still rejects the package.
    if (m_settings.faults.dlErrorFile != 0 && m_filesInPackage == m_settings.faults.dlErrorFile) {
        m_errorClass = m_settings.dlErrorClass;
        m_errorCode = m_settings.dlErrorCode;
        m_packageFailed = true;
        out.downloadError = true;
    }
    if (trailer == kTrailerLast) {
        if (m_packageFailed) {
            out.package = TrailerOutcome::Package::Rejected;
        } else {
            m_updating = true;
            m_state = kStateUpdating;
            // The new version is only pending here; m_fwVersion keeps the old one until
            // finishUpdate.
            m_pendingVersion
                = m_settings.newVersion.empty() ? incrementVersion(m_fwVersion) : m_settings.newVersion;
            out.package = TrailerOutcome::Package::UpdateStarted;
        }
    } else if (trailer == kTrailerCancel) {
        out.package = TrailerOutcome::Package::Cancelled;
    }
    // Last and cancel both end the package, so the next file counts as 1 again with no failure
    // carried over.
    if (out.package != TrailerOutcome::Package::None) {
        m_filesInPackage = 0;
        m_packageFailed = false;
    }
    return out;
}

void PrinterModel::finishUpdate()
{
    // Calls without a running update, or after a hang, do nothing.
    if (!m_updating || m_down)
        return;
    // The printer stays in the updating state with m_updating still set. A reload that changes the
    // state brings it back.
    if (m_settings.faults.noReturn) {
        m_down = true;
        return;
    }
    m_updating = false;
    // With the oldVersion fault the update completes normally but the version reported stays the
    // old one.
    if (!m_settings.faults.oldVersion)
        m_fwVersion = m_pendingVersion;
    m_state = m_settings.readyState;
    m_errorClass = 0;
    m_errorCode = 0;
}

// Compares the previous settings with the fresh ones, not with the runtime values, and returns the
// names of what changed, such as "mfg,model", or an empty string. Settings not compared here, such
// as the communities, keep their old values.
std::string PrinterModel::reload(const PrinterSettings& previous, const PrinterSettings& fresh)
{
    std::string changed;
    auto note = [&changed](const char* what) { changed += (changed.empty() ? "" : ",") + std::string(what); };
    // Values that only shape answers are taken over as they are.
    auto take = [&](auto member, const char* what) {
        if (previous.*member != fresh.*member) {
            m_settings.*member = fresh.*member;
            note(what);
        }
    };
    take(&PrinterSettings::sysObjectId, "sysoid");
    take(&PrinterSettings::sysName, "sysname");
    take(&PrinterSettings::newVersion, "new-version");
    take(&PrinterSettings::variant, "variant");
    take(&PrinterSettings::mfg, "mfg");
    take(&PrinterSettings::model, "model");
    take(&PrinterSettings::readyState, "ready-state");
    take(&PrinterSettings::dlErrorClass, "dlerror-class");
    take(&PrinterSettings::dlErrorCode, "dlerror-code");
    take(&PrinterSettings::updateTimeMs, "update-time");
    take(&PrinterSettings::rate, "rate");
    take(&PrinterSettings::physIndex, "phys-index");
    take(&PrinterSettings::faults, "fault");
    // The address in use is replaced only by a new explicit one; if the fresh settings have none,
    // it stays.
    if (previous.physAddress != fresh.physAddress && fresh.physAddress) {
        m_settings.physAddress = fresh.physAddress;
        m_physAddress = *fresh.physAddress;
        note("phys");
    }
    // Runtime values change only where the file changed, so a reload does not
    // undo what an update installed.
    if (previous.fwVersion != fresh.fwVersion) {
        // Example: the file says 1.0 and an update installed 1.1. Reloading with 1.0 keeps 1.1,
        // while a file changed to 2.0 sets 2.0.
        m_settings.fwVersion = fresh.fwVersion;
        m_fwVersion = fresh.fwVersion;
        note("fw-version");
    }
    if (previous.state != fresh.state) {
        m_settings.state = fresh.state;
        m_state = fresh.state;
        // A new state also ends a running or hung update, so a finishUpdate that comes later
        // returns early and leaves this state alone.
        m_updating = false;
        m_down = false;
        note("state");
    }
    if (previous.errorClass != fresh.errorClass) {
        m_settings.errorClass = fresh.errorClass;
        m_errorClass = fresh.errorClass;
        note("error-class");
    }
    if (previous.errorCode != fresh.errorCode) {
        m_settings.errorCode = fresh.errorCode;
        m_errorCode = fresh.errorCode;
        note("error-code");
    }
    return changed;
}

} // namespace prnsim
