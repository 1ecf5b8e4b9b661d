// The GPU's clients by process: found by their open descriptors of the GPU's DRM nodes, read from fdinfo.
#pragma once

#include <cstdint>

#include "client_table.h"
#include "sinks.h"

// The sink that keeps the client table: every tick a read of the
// descriptors found, and a slice of a walk of /proc that starts at most
// once a second (a hundredth of the period each tick). Fed before every
// sink that shows the clients.
const Sink* open_clients(uint64_t period_ns);
bool clients_enabled();
const ClientTable& get_client_table();
// The tick's record: the live processes since the record before.
const ClientRecord& get_client_record();

// The benchmark's way in: a character node to count descriptors of, and
// one walk of /proc as the sink makes once a second.
void watch_drm_node(uint32_t major_no, uint32_t minor_no);
void scan_clients();
