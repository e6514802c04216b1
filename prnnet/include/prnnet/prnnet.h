// libprnnet.so: the printer-network library. SNMP version 1 requests and
// replies, SNMP get and set, raw TCP connections to a printer's print port,
// printer status from the device-ID text, discovery of SNMP agents, and
// address and host utilities.
//
// Every function returns int and reports failure only through that result.
// Outputs go into caller-owned buffers; the library hands out no memory.
// Callbacks run while the call is in progress and never after it has
// returned: on the calling thread, except those of the classic IPv4 discovery
// (FindSnmpAgent, FindSnmpAgentEx, FindSnmpAgentNBN, FindZirca), which run on
// the library's receiver and name threads. Texts are 8-bit (UTF-8) except the two UTF-16 texts of
// IsValidIpAddrV6 and IpAddrV6Cmp. A socket is a file descriptor, -1 for none.
//
// The program binds these by name: extern "C" names for all but three, whose
// C++ (Itanium-mangled) names carry their argument types.
#pragma once

#include <cstddef>

#define PRNNET_API __attribute__((visibility("default")))

// The printer's 108-byte status record, as the "STS:" key of its device ID
// carries it (base64). The library fills it byte for byte and reads none of it.
#pragma pack(push, 1)
struct PRINTER_STATUS
{
    unsigned char reserved1[9];
    unsigned char printer_state;
    unsigned char reserved2[64];
    unsigned char error_class;
    unsigned char error_code;
    unsigned char reserved3[32];
};
#pragma pack(pop)

static_assert(sizeof(PRINTER_STATUS) == 108, "the status record is 108 bytes");
static_assert(offsetof(PRINTER_STATUS, printer_state) == 9, "printer_state is byte 9");
static_assert(offsetof(PRINTER_STATUS, error_class) == 74, "error_class is byte 74");
static_assert(offsetof(PRINTER_STATUS, error_code) == 75, "error_code is byte 75");

// ---- Discovery records -------------------------------------------------------
// Entries of the library's agent tables. Callbacks receive pointers into them,
// valid only while the callback runs. Texts are NUL-terminated and cut to fit.
struct AGENT_INFO
{
    int inUse;
    char address[16]; // dotted IPv4 text of the reply's source
    char name[64];
    union {
        struct
        {
            char firmware[16]; // enterprise value 1
            char variant[144]; // enterprise value 2
        } ex1; // FindSnmpAgentProEx1
        struct
        {
            char manufacturer[64]; // "MFG:" of the device ID
            char model[64]; // "MDL:" of the device ID
        } ex2; // FindSnmpAgentProEx2, FindSnmpAgentProEx2NBN
    } texts;
};

struct AGENT_INFO_V6
{
    int inUse;
    unsigned char address[16]; // network byte order
    char name[64];
    int scope; // scope identifier of the reply's source (interface index)
    union {
        struct
        {
            char firmware[16];
            char variant[144];
        } ex1;
        struct
        {
            char manufacturer[64];
            char model[64];
        } ex2;
    } texts;
};

// What the classic discovery reports for a matching reply.
struct AGENT_ADDRESS
{
    char agent[16]; // dotted IPv4 text of the reply's source
    char local[20]; // the local address whose socket received it
};

static_assert(sizeof(AGENT_INFO) == 244 && offsetof(AGENT_INFO, name) == 20, "AGENT_INFO layout");
static_assert(offsetof(AGENT_INFO_V6, scope) == 84 && sizeof(AGENT_INFO_V6) == 248, "AGENT_INFO_V6 layout");
static_assert(sizeof(AGENT_ADDRESS) == 36, "AGENT_ADDRESS layout");

extern "C" {

// One variable binding of a parsed message: encoded identifier, the value's tag
// and content. The pointers are valid only during the call; the result is ignored.
typedef int (*SNMP_VARBIND_CALLBACK)(const unsigned char* oid, int oidLen, unsigned char tag,
                                     const unsigned char* value, int valueLen);
// One binding of a parsed GetRequest: the encoded identifier only.
typedef int (*SNMP_GETREQUEST_CALLBACK)(const unsigned char* oid, int oidLen);

// Discovery callbacks; results are ignored, pointers are valid during the call only.
// FindSnmpAgentPro, FindSnmpAgentProNBN: address text and name.
typedef void (*AGENT_CALLBACK_V4)(const char* address, const char* name);
// The same for IPv6 (also FindSnmpAgentV6, FindSnmpAgentExV6): 16-byte address, scope, name.
typedef void (*AGENT_CALLBACK_V6)(const unsigned char* address, int scope, const char* name);
// FindSnmpAgentProEx1 (firmware version, variant code) and FindSnmpAgentProEx2,
// FindSnmpAgentProEx2NBN (manufacturer, model): two texts more.
typedef void (*AGENT_EX_CALLBACK_V4)(const char* address, const char* name, const char* text1,
                                     const char* text2);
typedef void (*AGENT_EX_CALLBACK_V6)(const unsigned char* address, int scope, const char* name,
                                     const char* text1, const char* text2);
// Classic discovery: a matching reply, then (perhaps) the agent's name.
typedef void (*AGENT_FOUND_CALLBACK)(const AGENT_ADDRESS* agent);
typedef void (*AGENT_NAME_CALLBACK)(const char* address, const char* name);

// ---- SNMP codec ----------------------------------------------------------

// Encodes a dotted identifier (at most 127 characters) into `out` (64 bytes
// suffice). Bytes written; 0 for a text that is not an identifier; -1 for null.
PRNNET_API int EncodeOID(const char* oid, unsigned char* out);

// Builds a SetRequest into `out` (484 bytes suffice). Value lengths 0 to 127.
// A null community means the default one. Message length; -1 on failure.
PRNNET_API int BuildSetRequestFor(int count, const char* const* oids, const unsigned char* const* values,
                                  const signed char* lengths, const unsigned char* tags,
                                  const char* community, unsigned char* out);

// Checks and takes apart a GetResponse (or SetRequest) message; every output
// may be null. `community` needs the community's length plus one byte.
// 1 parsed; 0 malformed (bindings delivered before the fault stay delivered).
PRNNET_API int parseSnmpResponse(const unsigned char* msg, int len, int* version, char* community,
                                 unsigned char* requestId, unsigned char* errorStatus,
                                 unsigned char* errorIndex, SNMP_VARBIND_CALLBACK callback);

// The same for a GetRequest message. 1 parsed; 0 malformed.
PRNNET_API int parseSnmpGetRequest(const unsigned char* msg, int len, int* version, char* community,
                                   unsigned char* requestId, unsigned char* errorStatus,
                                   unsigned char* errorIndex, SNMP_GETREQUEST_CALLBACK callback);

// ---- SNMP operations (agent port 161) -----------------------------------

// Gets `count` objects from any host. A null or empty community means the
// default one. 1 if a well-formed reply with error-status 0 came in time, else 0.
PRNNET_API int SNMPGetOperation(const char* host, const char* community, int timeoutMs, int count,
                                const char* const* oids, SNMP_VARBIND_CALLBACK callback);

// Sets `count` objects; only a null community means the default one.
// 1 if a well-formed reply with error-status 0 came in time, else 0.
PRNNET_API int SNMPSetOperation(const char* host, const char* community, int timeoutMs, int count,
                                const char* const* oids, const unsigned char* const* values,
                                const signed char* lengths, const unsigned char* tags);

// Gets from a dotted IPv4 address. 1 if a reply datagram (of at most 1024
// bytes) came from the agent in time, parsed or not; else 0.
PRNNET_API int SNMPGetV4(const char* ipv4, const char* community, int count, const char* const* oids,
                         int timeoutMs, SNMP_VARBIND_CALLBACK callback);

// Gets from an IPv6 host from every local IPv6 address; replies reach only the
// callback. 1 once sent (also when no local address took part); 0 on a failure
// before sending.
PRNNET_API int SNMPGetV6(const char* host, const char* community, int count, const char* const* oids,
                         int timeoutMs, SNMP_VARBIND_CALLBACK callback);

// Reads ifPhysAddress of interface `ifIndex` (at most 8 bytes). `*length` holds
// the size of `out` on entry (at least 6) and the address's length on success.
// 1; or 0 (no reply, no value, value longer than the output).
PRNNET_API int GetRemotePhysAddress(const char* host, const char* community, int timeoutMs, int ifIndex,
                                    unsigned char* out, int* length);

// ---- Discovery (one at a time per process; agent port 161) ------------------
// A sysObjectID list is a run of dotted texts, each ended by a NUL, the run
// ended by an empty text; at most the first 16 count. A discovery started from
// inside a discovery callback returns 0 at once.

// Searches IPv4 (from every local address to `ipv4Dest`) and IPv6 (to ff02::1
// with `broadcast`, else to `ipv6Host`) in `passes` passes of `sendCount`
// sends (with `sendPauseMs` after each) and `waitMs` of listening, then hands
// every accepted agent to the callbacks on the calling thread, IPv4 first.
// An absent callback means no search of that family. 0 if the list holds no
// text; else 1.
PRNNET_API int FindSnmpAgentPro(const char* community, int broadcast, const char* ipv4Dest,
                                const char* ipv6Host, int sendCount, int sendPauseMs, int waitMs, int passes,
                                const char* sysOids, AGENT_CALLBACK_V4 v4, AGENT_CALLBACK_V6 v6);
// As FindSnmpAgentPro; IPv4 names come from a host-name lookup.
PRNNET_API int FindSnmpAgentProNBN(const char* community, int broadcast, const char* ipv4Dest,
                                   const char* ipv6Host, int sendCount, int sendPauseMs, int waitMs,
                                   int passes, const char* sysOids, AGENT_CALLBACK_V4 v4,
                                   AGENT_CALLBACK_V6 v6);
// With firmware version and variant code (the enterprise values 1 and 2).
PRNNET_API int FindSnmpAgentProEx1(const char* community, int broadcast, const char* ipv4Dest,
                                   const char* ipv6Host, int sendCount, int sendPauseMs, int waitMs,
                                   int passes, const char* sysOids, AGENT_EX_CALLBACK_V4 v4,
                                   AGENT_EX_CALLBACK_V6 v6);
// With manufacturer and model from the device ID.
PRNNET_API int FindSnmpAgentProEx2(const char* community, int broadcast, const char* ipv4Dest,
                                   const char* ipv6Host, int sendCount, int sendPauseMs, int waitMs,
                                   int passes, const char* sysOids, AGENT_EX_CALLBACK_V4 v4,
                                   AGENT_EX_CALLBACK_V6 v6);
// As FindSnmpAgentProEx2; IPv4 names come from a host-name lookup.
PRNNET_API int FindSnmpAgentProEx2NBN(const char* community, int broadcast, const char* ipv4Dest,
                                      const char* ipv6Host, int sendCount, int sendPauseMs, int waitMs,
                                      int passes, const char* sysOids, AGENT_EX_CALLBACK_V4 v4,
                                      AGENT_EX_CALLBACK_V6 v6);

// Classic IPv4 discovery: every matching reply is reported at once through
// `found`, and the agent's sysName through `name`, from the library's threads
// while the call runs. 0 if the sysObjectID does not encode (or the list holds
// no text) or there is no local IPv4 address; else 1 after `waitMs`.
PRNNET_API int FindSnmpAgent(const char* community, int broadcast, const char* ipv4Dest, int waitMs,
                             const char* sysOid, AGENT_FOUND_CALLBACK found, AGENT_NAME_CALLBACK name);
PRNNET_API int FindSnmpAgentEx(const char* community, int broadcast, const char* ipv4Dest, int waitMs,
                               const char* sysOids, AGENT_FOUND_CALLBACK found, AGENT_NAME_CALLBACK name);
// As FindSnmpAgentEx; names come from a host-name lookup (only with `name`).
PRNNET_API int FindSnmpAgentNBN(const char* community, int broadcast, const char* ipv4Dest, int waitMs,
                                const char* sysOids, AGENT_FOUND_CALLBACK found, AGENT_NAME_CALLBACK name);
// Accepts the build's Zirca sysObjectID and sends the requests that the last
// classic or IPv6-only discovery built (empty datagrams before any).
// 0 if there is no local IPv4 address; else 1.
PRNNET_API int FindZirca(int broadcast, const char* ipv4Dest, int waitMs, AGENT_FOUND_CALLBACK found,
                         AGENT_NAME_CALLBACK name);

// IPv6 in two phases of waitMs/2 each (sysObjectID, then sysName of the
// accepted agents), to ff02::1 with `multicast`, else to `ipv6Host`; then every
// accepted agent to the callback on the calling thread. `unused` has no effect.
// 0 if the sysObjectID does not encode, or the local addresses or the
// destination cannot be had; else 1.
PRNNET_API int FindSnmpAgentV6(const char* community, int multicast, const char* ipv6Host, int waitMs,
                               const char* sysOid, int unused, AGENT_CALLBACK_V6 callback);
PRNNET_API int FindSnmpAgentExV6(const char* community, int multicast, const char* ipv6Host, int waitMs,
                                 const char* sysOids, int unused, AGENT_CALLBACK_V6 callback);

// ---- Raw port ------------------------------------------------------------

// A connected TCP socket to host:port, or -1. Give it back with NetworkClose.
PRNNET_API int NetworkConnect(const char* host, int port);

// As NetworkConnect, with send and receive time-outs of `timeoutMs` on the
// socket (on Linux the send time-out also bounds the connect). Socket or -1.
PRNNET_API int NetworkConnectNonBlock(const char* host, int port, int timeoutMs);

// Receives until `length` bytes came, the peer closed, an error or a time-out.
// Bytes received (0 for a length of 0 or less).
PRNNET_API int NetworkRead(int socket, unsigned char* buffer, int length);

// Sends until `length` bytes are sent, an error or a time-out. Bytes sent
// (anything less than `length` is a failure; 0 for a length of 0 or less).
PRNNET_API int NetworkWrite(int socket, const unsigned char* data, int length);

// Closes the socket. 0; or -1 when closing fails (e.g. not an open descriptor).
PRNNET_API int NetworkClose(int socket);

// ---- Printer status ------------------------------------------------------

// Older status read with its own request (sent three times, 3000 ms wait).
// A null or empty community means the default one. 1; or 0 (record not meaningful).
PRNNET_API int NetworkReadStatus(const char* host, const char* community, PRINTER_STATUS* status);

// One status read (1000 ms); on success also the "MFG:" and "MDL:" values
// (512 bytes each; empty when the key is missing; either may be null).
// 1; or 0 (outputs untouched).
PRNNET_API int NetworkReadStatusEx(const char* host, const char* community, PRINTER_STATUS* status,
                                   char* manufacturer, char* model);

// One status read (2000 ms over IPv6, 1000 ms over IPv4). 1; or 0.
PRNNET_API int NetworkReadStatusV2(const char* host, const char* community, PRINTER_STATUS* status);

// `tries` status reads (at least 1) of 1000, 2000, ... ms until one decodes. 1; or 0.
PRNNET_API int NetworkReadStatusV3(const char* host, const char* community, int tries,
                                   PRINTER_STATUS* status);

// One status read with the caller's time-out. 1; or 0 (at once for a negative time-out).
PRNNET_API int NetworkReadStatusV4(const char* host, const char* community, int timeoutMs,
                                   PRINTER_STATUS* status);

// The printer's raw print port (3000 ms). 1 and a port of 1 to 65535; or 0.
PRNNET_API int GetRAWPortNum(const char* host, const char* community, int* port);

// The "MDL:" value of the device ID (at most 63 characters; empty without the
// key) into `out` of `size` bytes. 1; or 0 (also when it does not fit).
PRNNET_API int GetModelName(const char* host, const char* community, char* out, int size);

// ---- Utilities -----------------------------------------------------------

// Numeric text of the host's first address into `out` (52 bytes suffice):
// "%x:%x:%x:%x:%x:%x:%x:%x%%%d" for IPv6, dotted decimal for IPv4.
// 23 for IPv6, 2 for IPv4 (the original platform's family numbers); 0 on failure.
PRNNET_API int NameResolution(const char* host, char* out);

// 1 if the text is an IPv6 address with an optional "%scope" (a number or an
// interface name); 0 otherwise (brackets, port, prefix, non-ASCII, null).
PRNNET_API int IsValidIpAddrV6(const char16_t* text);

// 0 same address and scope; 1 different; -1 if either is not valid.
PRNNET_API int IpAddrV6Cmp(const char16_t* a, const char16_t* b);

// 1 unless the system lacks IPv6 sockets; then 0.
PRNNET_API int IsIPv6Enabled(void);

// 1 if an interface that is up and running, other than loopback, has an address; else 0.
PRNNET_API int IsNetworkConnected(void);

// 1 if the dotted IPv4 address answered an ICMP echo within the time-out;
// 0 otherwise (also for a name, 255.255.255.255 or a time-out of 0 or less).
PRNNET_API int PingV4(const char* ipv4, int timeoutMs);

// The host name of a dotted IPv4 address into `out` (1025 bytes suffice). 1; or 0.
PRNNET_API int GetHostnameByIPv4(const char* ipv4, char* out);

// Linux keeps no NetBIOS name cache; this starts `resolvectl flush-caches`
// instead, without waiting for it. 33 when the program was started (above 32
// means started); 2 (file not found) when it could not be started.
PRNNET_API int FlushNetBiosNameCache(void);

} // extern "C"

// ---- C++ linkage: bound by their mangled names -----------------------------

// The same message as BuildGetRequestFor with the one object. Length; or -1.
PRNNET_API int BuildSingleGetRequestFor(const char* oid, const char* community, unsigned char* out);

// Builds a GetRequest for `count` objects into `out` (484 bytes suffice). A null
// community means the default one; an empty one is sent empty.
// Message length (at most 484); -1 on a bad argument, an identifier that does
// not encode or a message over 484 bytes (nothing written then).
PRNNET_API int BuildGetRequestFor(int count, char* oids[], const char* community, unsigned char* out);

// Decodes the "STS:" value of a device-ID text into the record.
// 1 if it decodes to exactly 108 bytes; 0 otherwise (record untouched).
PRNNET_API int DecodeStatusFromDeviceID(const char* deviceId, PRINTER_STATUS* status);
