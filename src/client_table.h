// The GPU's clients by process: one account of each client's busy time and memory, and its texts. Pure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fdinfo_text.h"

inline constexpr uint32_t MaxClients = 64;
inline constexpr uint32_t MaxClientProcs = 128;
inline constexpr size_t ClientCommCapacity = 17; // a task's name is 15 bytes at most

struct ClientEntry {
    uint64_t id;        // drm-client-id
    uint32_t owner;     // the process it is counted under: the first that showed it
    uint32_t holder;    // a process that showed it in this pass
    uint32_t let_go_by; // the owner it was taken over from in the last pass; UINT32_MAX: none
    uint64_t last_ns;   // the highest busy time read: a reading that lags counts nothing
    uint64_t engine_last_ns[MaxFdInfoEngines]; // the same for each of the table's engines
    bool busy_known;    // it showed engine time
    bool resident_known;
    uint64_t resident_bytes;
    bool live;
    bool seen;       // in this pass
    bool owner_held; // by its owner, in this pass
};

struct ClientProc {
    int32_t pid;
    char comm[ClientCommCapacity];
    uint64_t busy_ns;     // the run's, folded from its clients' readings
    uint64_t recorded_ns; // busy_ns as the last record saw it
    uint64_t engine_ns[MaxFdInfoEngines]; // busy_ns engine by engine
    uint64_t engine_recorded_ns[MaxFdInfoEngines];
    bool busy_known;
    bool resident_ever;
    uint64_t peak_resident_bytes;
    bool live; // owns a live client
};

struct ClientTable {
    ClientEntry client[MaxClients];
    uint32_t clients;
    ClientProc proc[MaxClientProcs];
    uint32_t procs;
    uint32_t passes;
    uint64_t left_out;       // readings left out: unreadable, cut short, or no room
    // Processes whose descriptors the last whole walk had not the right to
    // look at (another user's): their clients, if any, are not counted.
    uint64_t unreadable_procs;
    // The engines the driver reports time on, in the order first read: a
    // driver with several (panfrost's fragment and vertex-tiler) gets a
    // share for each.
    uint32_t engines;
    char engine_name[MaxFdInfoEngines][EngineNameCapacity];
    uint64_t last_record_ns; // CLOCK_MONOTONIC of the last record, or of the start
};

// A pass reads every descriptor of the GPU's nodes known (a scan of /proc,
// or the descriptors the last scan found); a client no descriptor showed
// is gone at its end.
void begin_client_pass(ClientTable* table);
// One descriptor's reading: process `pid`, named `comm`, holds the client
// `info` shows. A client counts from its first reading: the walk that finds
// it may come long after it began.
void note_client(ClientTable* table, int32_t pid, const char* comm, const FdInfo& info);
void end_client_pass(ClientTable* table);
// A reading that could not be used (gone, cut short, not the right to read it).
void count_left_out(ClientTable* table);

// One process in a record: its busy time since the last record and its
// share of the record's interval, in all and engine by engine.
struct ClientRow {
    uint32_t proc;
    uint64_t busy_ns;
    double busy_pct;
    uint64_t engine_ns[MaxFdInfoEngines];
};
struct ClientRecord {
    uint64_t interval_ns;
    uint32_t rows;
    ClientRow row[MaxClientProcs];
};

// The live processes with their figures since the last record, busiest
// first, and those gone since with their last busy time; the next record
// counts from `mono_ns`.
void take_client_record(ClientTable* table, uint64_t mono_ns, ClientRecord* record);
// The live processes' resident memory: the sum over the clients they own.
bool proc_resident(const ClientTable& table, uint32_t proc, uint64_t* bytes);

// `"clients":[{...},...]` for a JSON Lines record, without a terminator.
// Returns the length, 0 when it does not fit.
size_t format_clients_json(const ClientTable& table, const ClientRecord& record, char* out, size_t size);
inline constexpr char ClientsCsvHeader[] = "mono_ns,pid,comm,busy_ns,busy_pct,resident_bytes\n";
// A line per process of the record; 0 when it does not fit.
size_t format_clients_csv(const ClientTable& table, const ClientRecord& record, uint64_t mono_ns, char* out,
                          size_t size);

// The run's busiest processes, at most ten.
inline constexpr uint32_t SummaryClients = 10;
struct ClientSummary {
    uint32_t rows;
    uint32_t proc[SummaryClients];
    double run_s;      // the run's sampled wall time
    double gpu_busy_s; // the GPU's busy time; below 0 when unknown
    uint64_t left_out;
    uint64_t unreadable_procs;
};
void summarize_clients(const ClientTable& table, double run_s, double gpu_busy_s, ClientSummary* summary);
// `"clients":[...]` for the JSON summary, and a small table for the text one.
size_t format_client_summary_json(const ClientTable& table, const ClientSummary& summary, char* out,
                                  size_t size);
size_t format_client_summary_text(const ClientTable& table, const ClientSummary& summary, char* out,
                                  size_t size);

// The two client families for the live processes, with the device's label
// value already escaped. 0 when it does not fit.
size_t format_client_metrics(const ClientTable& table, const char* device_label, char* out, size_t size);

// A task's name for a terminal: each byte outside printable ASCII as '?',
// so that no name can move the cursor or retitle the window.
void clean_comm(const char* comm, char out[ClientCommCapacity]);

// Memory for a person: KiB below a MiB, MiB below a GiB, then GiB, one
// decimal, right-aligned in `width` columns. Returns the length.
size_t format_memory(uint64_t bytes, int width, char* out, size_t size);

// `text` as a JSON string's contents, without the quotes; 0 when it does not fit.
size_t escape_json(const char* text, char* out, size_t size);
