#include "client_table.h"

#include <cstdio>
#include <cstring>

#include "prom_label.h"
#include "text_buffer.h"

namespace {

constexpr uint32_t NoProc = UINT32_MAX;

// A client live, or read in the pass under way, still counts under it or
// may pass to it.
bool proc_named(const ClientTable* t, uint32_t proc)
{
    for (uint32_t i = 0; i < t->clients; ++i)
        if ((t->client[i].owner == proc && (t->client[i].live || t->client[i].seen)) ||
            (t->client[i].seen && t->client[i].holder == proc))
            return true;
    return false;
}

uint32_t find_proc(ClientTable* t, int32_t pid, const char* comm)
{
    for (uint32_t i = 0; i < t->procs; ++i)
        if (t->proc[i].pid == pid && strcmp(t->proc[i].comm, comm) == 0)
            return i;
    // A pid taken again by a new process starts a new entry. A full table
    // gives the slot of the least busy process gone, which no client names
    // any more: a long run outlives far more clients than it holds, and the
    // summary needs only the busiest.
    uint32_t at = t->procs;
    if (at == MaxClientProcs) {
        for (uint32_t i = 0; i < t->procs; ++i)
            if (!t->proc[i].live && !proc_named(t, i) &&
                (at == MaxClientProcs || t->proc[i].busy_ns < t->proc[at].busy_ns))
                at = i;
        if (at == MaxClientProcs)
            return NoProc;
    } else {
        ++t->procs;
    }
    ClientProc* p = &t->proc[at];
    memset(p, 0, sizeof *p);
    p->pid = pid;
    snprintf(p->comm, sizeof p->comm, "%s", comm);
    return at;
}

ClientEntry* find_client(ClientTable* t, uint64_t id, bool* created)
{
    *created = false;
    for (uint32_t i = 0; i < t->clients; ++i)
        if (t->client[i].id == id)
            return &t->client[i];
    ClientEntry* c = nullptr;
    if (t->clients < MaxClients) {
        c = &t->client[t->clients++];
    } else {
        // A full table takes the slot of a client gone: one that shows again
        // after a read that failed keeps its own while there is room.
        for (uint32_t i = 0; i < t->clients && !c; ++i)
            if (!t->client[i].live && !t->client[i].seen)
                c = &t->client[i];
        if (!c)
            return nullptr;
    }
    memset(c, 0, sizeof *c);
    c->id = id;
    c->let_go_by = NoProc;
    *created = true;
    return c;
}

void put_json_comm(TextBuffer* t, const char* comm)
{
    char escaped[ClientCommCapacity * 6 + 1];
    if (escape_json(comm, escaped, sizeof escaped) == 0 && comm[0] != '\0')
        escaped[0] = '\0';
    put(t, "\"%s\"", escaped);
}

// CSV takes a name as it is unless it holds a comma, a quote or a line break.
void put_csv_comm(TextBuffer* t, const char* comm)
{
    if (!strpbrk(comm, ",\"\r\n")) {
        put(t, "%s", comm);
        return;
    }
    put(t, "\"");
    for (const char* c = comm; *c; ++c)
        put(t, *c == '"' ? "\"\"" : "%c", *c);
    put(t, "\"");
}

// The table's place for an engine's name, taken the first time it is read;
// -1 once every place is taken by others.
int engine_index(ClientTable* t, const char* name)
{
    for (uint32_t i = 0; i < t->engines; ++i)
        if (strcmp(t->engine_name[i], name) == 0)
            return static_cast<int>(i);
    if (t->engines == MaxFdInfoEngines)
        return -1;
    snprintf(t->engine_name[t->engines], EngineNameCapacity, "%s", name);
    return static_cast<int>(t->engines++);
}

// An engine's name as a JSON key: a driver's, so plain, but escaped all the same.
void put_engine_key(TextBuffer* t, const char* name)
{
    char escaped[EngineNameCapacity * 6 + 1];
    if (escape_json(name, escaped, sizeof escaped) == 0)
        escaped[0] = '\0';
    put(t, "\"%s\":", escaped);
}

uint64_t sum_engines(const FdInfo& info)
{
    uint64_t sum = 0;
    for (uint32_t e = 0; e < info.engines; ++e)
        sum += info.engine_ns[e];
    return sum;
}

double share_pct(uint64_t part_ns, uint64_t whole_ns)
{
    return whole_ns ? static_cast<double>(part_ns) * 100.0 / static_cast<double>(whole_ns) : 0.0;
}

} // namespace

size_t format_memory(uint64_t bytes, int width, char* out, size_t size)
{
    static const char* const units[] = {"KiB", "MiB", "GiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    uint32_t unit = 0;
    // By the figure as it prints: 1023.96 KiB shows as 1.0 MiB, not 1024.0 KiB.
    while (unit < 2 && value * 10 + 0.5 >= 10240) {
        value /= 1024;
        ++unit;
    }
    int n = snprintf(out, size, "%*.1f %s", width > 4 ? width - 4 : 0, value, units[unit]);
    return n > 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : 0;
}

size_t escape_json(const char* text, char* out, size_t size)
{
    size_t len = 0;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
        char piece[8];
        size_t n;
        if (*c == '"' || *c == '\\') {
            piece[0] = '\\';
            piece[1] = static_cast<char>(*c);
            n = 2;
        } else if (*c < 0x20 || *c >= 0x7f) {
            // A task's name is bytes, not always UTF-8: each byte outside
            // printable ASCII by its code, so that the line stays valid.
            n = static_cast<size_t>(snprintf(piece, sizeof piece, "\\u%04x", *c));
        } else {
            piece[0] = static_cast<char>(*c);
            n = 1;
        }
        if (len + n >= size)
            return 0;
        memcpy(out + len, piece, n);
        len += n;
    }
    if (len >= size)
        return 0;
    out[len] = '\0';
    return len;
}

void clean_comm(const char* comm, char out[ClientCommCapacity])
{
    size_t i = 0;
    for (; comm[i] && i + 1 < ClientCommCapacity; ++i) {
        unsigned char c = static_cast<unsigned char>(comm[i]);
        out[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    out[i] = '\0';
}

void begin_client_pass(ClientTable* t)
{
    for (uint32_t i = 0; i < t->clients; ++i) {
        t->client[i].seen = false;
        t->client[i].owner_held = false;
    }
}

void note_client(ClientTable* t, int32_t pid, const char* comm, const FdInfo& info)
{
    uint32_t proc = find_proc(t, pid, comm);
    bool created = false;
    ClientEntry* c = proc == NoProc ? nullptr : find_client(t, info.client_id, &created);
    if (!c) {
        ++t->left_out;
        return;
    }
    int engine_at[MaxFdInfoEngines];
    for (uint32_t e = 0; e < info.engines; ++e)
        engine_at[e] = engine_index(t, info.engine_name[e]);
    // Its time before it was found may be older than the run: counted from
    // its first reading. So is an engine's time where the first readings
    // showed none: a driver shows none while its profiling is off, and
    // turned on again its counts go on from the last time it was on.
    if (created || (!c->busy_known && info.engines)) {
        c->last_ns = info.busy_ns;
        for (uint32_t e = 0; e < info.engines; ++e)
            if (engine_at[e] >= 0)
                c->engine_last_ns[engine_at[e]] = info.engine_ns[e];
    }
    if (!c->live) {
        c->owner = proc;
        c->live = true;
    }
    if (!c->seen)
        c->holder = proc;
    c->seen = true;
    c->owner_held = c->owner_held || c->owner == proc;
    if (info.engines) {
        c->busy_known = true;
        t->proc[c->owner].busy_known = true;
    }
    // Counted once however many descriptors show it, never backwards, each
    // engine on its own: one that lags takes nothing from another's time.
    // The sum is the engines' where the table holds each of them.
    ClientProc* p = &t->proc[c->owner];
    bool each_engine = info.engines > 0;
    uint64_t engines_ns = 0;
    for (uint32_t e = 0; e < info.engines; ++e) {
        int at = engine_at[e];
        each_engine = each_engine && at >= 0;
        if (at >= 0 && info.engine_ns[e] > c->engine_last_ns[at]) {
            uint64_t more = info.engine_ns[e] - c->engine_last_ns[at];
            p->engine_ns[at] += more;
            engines_ns += more;
            c->engine_last_ns[at] = info.engine_ns[e];
        }
    }
    // parse_fdinfo names at most MaxFdInfoEngines engines, but sums all.
    each_engine = each_engine && info.busy_ns == sum_engines(info);
    if (each_engine)
        p->busy_ns += engines_ns;
    else if (info.busy_ns > c->last_ns)
        p->busy_ns += info.busy_ns - c->last_ns;
    if (info.busy_ns > c->last_ns)
        c->last_ns = info.busy_ns;
    c->resident_known = info.resident_known;
    c->resident_bytes = info.resident_bytes;
}

void count_left_out(ClientTable* t)
{
    ++t->left_out;
}

void end_client_pass(ClientTable* t)
{
    for (uint32_t i = 0; i < t->procs; ++i)
        t->proc[i].live = false;
    for (uint32_t i = 0; i < t->clients; ++i) {
        ClientEntry* c = &t->client[i];
        c->let_go_by = NoProc;
        if (!c->seen) {
            c->live = false;
            continue;
        }
        // Its owner let go while another process holds it still (a child
        // that outlived its parent): counted under that one from now on.
        if (!c->owner_held) {
            c->let_go_by = c->owner;
            c->owner = c->holder;
            t->proc[c->owner].busy_known = t->proc[c->owner].busy_known || c->busy_known;
        }
        t->proc[c->owner].live = true;
    }
    for (uint32_t i = 0; i < t->procs; ++i) {
        uint64_t bytes = 0;
        if (t->proc[i].live && proc_resident(*t, i, &bytes)) {
            t->proc[i].resident_ever = true;
            if (bytes > t->proc[i].peak_resident_bytes)
                t->proc[i].peak_resident_bytes = bytes;
        }
    }
    ++t->passes;
}

bool proc_resident(const ClientTable& t, uint32_t proc, uint64_t* bytes)
{
    bool known = false;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < t.clients; ++i) {
        const ClientEntry& c = t.client[i];
        if (c.live && c.owner == proc && c.resident_known) {
            known = true;
            sum += c.resident_bytes;
        }
    }
    *bytes = sum;
    return known;
}

void take_client_record(ClientTable* t, uint64_t mono_ns, ClientRecord* r)
{
    r->interval_ns = mono_ns > t->last_record_ns ? mono_ns - t->last_record_ns : 0;
    t->last_record_ns = mono_ns;
    r->rows = 0;
    for (uint32_t i = 0; i < t->procs; ++i) {
        ClientProc* p = &t->proc[i];
        ClientRow row = {i, p->busy_ns - p->recorded_ns, 0.0, {}};
        row.busy_pct = share_pct(row.busy_ns, r->interval_ns);
        p->recorded_ns = p->busy_ns;
        for (uint32_t e = 0; e < t->engines; ++e) {
            row.engine_ns[e] = p->engine_ns[e] - p->engine_recorded_ns[e];
            p->engine_recorded_ns[e] = p->engine_ns[e];
        }
        // A process that ended since the last record is in this one once
        // more, with the busy time it had left: its last interval counts.
        if (!p->live && row.busy_ns == 0)
            continue;
        // Busiest first: insertion, a handful of processes.
        uint32_t at = r->rows++;
        while (at > 0 && r->row[at - 1].busy_ns < row.busy_ns) {
            r->row[at] = r->row[at - 1];
            --at;
        }
        r->row[at] = row;
    }
}

size_t format_clients_json(const ClientTable& t, const ClientRecord& r, char* out, size_t size)
{
    TextBuffer x = {out, size, 0, size == 0};
    put(&x, "\"clients\":[");
    for (uint32_t i = 0; i < r.rows; ++i) {
        const ClientRow& row = r.row[i];
        const ClientProc& p = t.proc[row.proc];
        put(&x, "%s{\"pid\":%d,\"comm\":", i ? "," : "", p.pid);
        put_json_comm(&x, p.comm);
        put(&x, ",\"client_ids\":[");
        bool first = true;
        // A process gone since the last record held the clients it owned
        // last: those gone with it, and those another process took over.
        for (uint32_t c = 0; c < t.clients; ++c)
            if ((t.client[c].live == p.live && t.client[c].owner == row.proc) ||
                (!p.live && t.client[c].let_go_by == row.proc)) {
                put(&x, "%s%llu", first ? "" : ",", static_cast<unsigned long long>(t.client[c].id));
                first = false;
            }
        if (p.busy_known)
            put(&x, "],\"busy_ns\":%llu,\"busy_pct\":%.2f", static_cast<unsigned long long>(row.busy_ns),
                row.busy_pct);
        else
            put(&x, "],\"busy_ns\":null,\"busy_pct\":null");
        uint64_t bytes = 0;
        if (proc_resident(t, row.proc, &bytes))
            put(&x, ",\"resident_bytes\":%llu", static_cast<unsigned long long>(bytes));
        else
            put(&x, ",\"resident_bytes\":null");
        // Last, after the keys every driver gives.
        if (p.busy_known && t.engines > 1) {
            put(&x, ",\"engines\":{");
            for (uint32_t e = 0; e < t.engines; ++e) {
                put(&x, "%s", e ? "," : "");
                put_engine_key(&x, t.engine_name[e]);
                put(&x, "{\"busy_ns\":%llu,\"busy_pct\":%.2f}", static_cast<unsigned long long>(row.engine_ns[e]),
                    share_pct(row.engine_ns[e], r.interval_ns));
            }
            put(&x, "}");
        }
        put(&x, "}");
    }
    put(&x, "]");
    return x.full ? 0 : x.len;
}

size_t format_clients_csv(const ClientTable& t, const ClientRecord& r, uint64_t mono_ns, char* out, size_t size)
{
    TextBuffer x = {out, size, 0, size == 0};
    for (uint32_t i = 0; i < r.rows; ++i) {
        const ClientRow& row = r.row[i];
        const ClientProc& p = t.proc[row.proc];
        put(&x, "%llu,%d,", static_cast<unsigned long long>(mono_ns), p.pid);
        put_csv_comm(&x, p.comm);
        if (p.busy_known)
            put(&x, ",%llu,%.2f,", static_cast<unsigned long long>(row.busy_ns), row.busy_pct);
        else
            put(&x, ",,,");
        uint64_t bytes = 0;
        if (proc_resident(t, row.proc, &bytes))
            put(&x, "%llu", static_cast<unsigned long long>(bytes));
        put(&x, "\n");
    }
    return x.full ? 0 : x.len;
}

void summarize_clients(const ClientTable& t, double run_s, double gpu_busy_s, ClientSummary* s)
{
    s->rows = 0;
    s->run_s = run_s;
    s->gpu_busy_s = gpu_busy_s;
    s->left_out = t.left_out;
    s->unreadable_procs = t.unreadable_procs;
    for (uint32_t i = 0; i < t.procs; ++i) {
        uint64_t busy = t.proc[i].busy_ns;
        uint32_t at = s->rows < SummaryClients ? s->rows++ : SummaryClients;
        if (at == SummaryClients) {
            if (t.proc[s->proc[SummaryClients - 1]].busy_ns >= busy)
                continue;
            at = SummaryClients - 1;
        }
        while (at > 0 && t.proc[s->proc[at - 1]].busy_ns < busy) {
            s->proc[at] = s->proc[at - 1];
            --at;
        }
        s->proc[at] = i;
    }
}

size_t format_client_summary_json(const ClientTable& t, const ClientSummary& s, char* out, size_t size)
{
    TextBuffer x = {out, size, 0, size == 0};
    put(&x, "\"clients\":[");
    for (uint32_t i = 0; i < s.rows; ++i) {
        const ClientProc& p = t.proc[s.proc[i]];
        double busy_s = static_cast<double>(p.busy_ns) / 1e9;
        put(&x, "%s{\"pid\":%d,\"comm\":", i ? "," : "", p.pid);
        put_json_comm(&x, p.comm);
        if (p.busy_known) {
            put(&x, ",\"busy_s\":%.3f,\"run_share_pct\":%.2f", busy_s, s.run_s > 0 ? busy_s * 100 / s.run_s : 0.0);
            if (s.gpu_busy_s > 0)
                put(&x, ",\"gpu_busy_share_pct\":%.2f", busy_s * 100 / s.gpu_busy_s);
            else
                put(&x, ",\"gpu_busy_share_pct\":null");
            if (t.engines > 1) {
                put(&x, ",\"engine_busy_s\":{");
                for (uint32_t e = 0; e < t.engines; ++e) {
                    put(&x, "%s", e ? "," : "");
                    put_engine_key(&x, t.engine_name[e]);
                    put(&x, "%.3f", static_cast<double>(p.engine_ns[e]) / 1e9);
                }
                put(&x, "}");
            }
        } else {
            put(&x, ",\"busy_s\":null,\"run_share_pct\":null,\"gpu_busy_share_pct\":null");
        }
        if (p.resident_ever)
            put(&x, ",\"peak_resident_bytes\":%llu}", static_cast<unsigned long long>(p.peak_resident_bytes));
        else
            put(&x, ",\"peak_resident_bytes\":null}");
    }
    put(&x, "],\"clients_left_out\":%llu,\"processes_unreadable\":%llu", static_cast<unsigned long long>(s.left_out),
        static_cast<unsigned long long>(s.unreadable_procs));
    return x.full ? 0 : x.len;
}

size_t format_client_summary_text(const ClientTable& t, const ClientSummary& s, char* out, size_t size)
{
    TextBuffer x = {out, size, 0, size == 0};
    if (s.rows == 0) {
        put(&x, "GPU clients: none seen\n");
    } else {
        put(&x, "GPU clients, busiest first:\n");
        put(&x, "     pid  command             GPU s   run %%  GPU busy %%  peak resident\n");
    }
    for (uint32_t i = 0; i < s.rows; ++i) {
        const ClientProc& p = t.proc[s.proc[i]];
        double busy_s = static_cast<double>(p.busy_ns) / 1e9;
        char comm[ClientCommCapacity];
        clean_comm(p.comm, comm);
        put(&x, "  %6d  %-16s", p.pid, comm);
        if (p.busy_known) {
            put(&x, " %8.3f  %6.2f", busy_s, s.run_s > 0 ? busy_s * 100 / s.run_s : 0.0);
            if (s.gpu_busy_s > 0)
                put(&x, "  %10.2f", busy_s * 100 / s.gpu_busy_s);
            else
                put(&x, "  %10s", "-");
        } else {
            put(&x, " %8s  %6s  %10s", "-", "-", "-");
        }
        char peak[24] = "-";
        if (p.resident_ever)
            format_memory(p.peak_resident_bytes, 13, peak, sizeof peak);
        put(&x, "  %13s\n", peak);
    }
    if (s.left_out)
        put(&x, "  %llu readings of clients left out (gone, cut short or not readable)\n",
            static_cast<unsigned long long>(s.left_out));
    if (s.unreadable_procs)
        put(&x, "  %llu processes of other users not looked at: no right to read their descriptors\n",
            static_cast<unsigned long long>(s.unreadable_procs));
    return x.full ? 0 : x.len;
}

size_t format_client_metrics(const ClientTable& t, const char* device, char* out, size_t size)
{
    TextBuffer x = {out, size, 0, size == 0};
    char comm[ClientCommCapacity * LabelBytesPerByte + 1];
    put(&x, "# HELP mali_gpu_client_busy_seconds_total Seconds a process's GPU clients kept the GPU's engines "
            "busy since the monitor found them.\n# TYPE mali_gpu_client_busy_seconds_total counter\n");
    for (uint32_t i = 0; i < t.procs; ++i) {
        const ClientProc& p = t.proc[i];
        if (!p.live || !p.busy_known || !escape_label_value(p.comm, comm, sizeof comm))
            continue;
        put(&x, "mali_gpu_client_busy_seconds_total{device=\"%s\",pid=\"%d\",comm=\"%s\"} %.6f\n", device, p.pid,
            comm, static_cast<double>(p.busy_ns) / 1e9);
    }
    put(&x, "# HELP mali_gpu_client_resident_bytes GPU memory resident for a process's clients.\n"
            "# TYPE mali_gpu_client_resident_bytes gauge\n");
    for (uint32_t i = 0; i < t.procs; ++i) {
        const ClientProc& p = t.proc[i];
        uint64_t bytes = 0;
        if (!p.live || !proc_resident(t, i, &bytes) || !escape_label_value(p.comm, comm, sizeof comm))
            continue;
        put(&x, "mali_gpu_client_resident_bytes{device=\"%s\",pid=\"%d\",comm=\"%s\"} %llu\n", device, p.pid,
            comm, static_cast<unsigned long long>(bytes));
    }
    return x.full ? 0 : x.len;
}
