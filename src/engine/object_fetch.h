// The release download's transfers: missing objects fetched into the cache
// on several connections at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/delta_download.h"
#include "installation/installation.h"
#include "transport/endpoint.h"

namespace native_update {

// Objects in flight at once, each on a connection of its own; or, once the
// server is seen to carry them as streams of one connection (HTTP/2), this
// many streams.
inline constexpr std::size_t kParallelObjectTransfers = 8;
inline constexpr std::size_t kMultiplexedObjectTransfers = 128;

// An object smaller than this, one read block, without a partial file
// arrives whole in memory; one writer thread puts such objects on disk a
// group at a time, so that a transfer starts the next object at once
// instead of waiting for the disk.
inline constexpr std::uint64_t kBufferedObjectSize = 65536;

// Brings the object of each file entry of `entries` (several entries may
// name one object) into cache/objects/<sha256>, through <sha256>.part, up to
// kParallelObjectTransfers at a time (kMultiplexedObjectTransfers as soon as
// the endpoint multiplexes). A partial file that already holds its
// object is published without a request. Each object is checked against its
// entry's size and digest and flushed before its rename; the directory is
// left for the caller to flush once for the batch.
//
// The calling thread keeps `context` to itself: while the transfers run it
// looks at pause and cancel requests (transfer_control_check) every 50 ms
// and hands `progress` the bytes on disk so far, across every transfer.
// The first failure stops the other transfers within 100 ms and is the one
// raised; a stop leaves each partial file with what arrived (an object held
// in memory leaves nothing, or its complete partial file), and publishes
// nothing from it. Every object published is remembered as verified in
// `context` before this returns, failure or not.
//
// An object `patches` names is first made from its patch
// (make_file_from_patch); when that fails for any reason but a stop, the
// object is fetched whole instead, and the log says why.
//
// A transfer's failure (not a stop) sets `*failed_entry`, when given, to an
// entry of the object that failed; the failed flush of a group of objects
// belongs to none of them.
void fetch_objects(InstallationContext& context, const UpdateEndpoint& endpoint,
                   const std::vector<const nlohmann::json*>& entries,
                   const std::function<void(std::uint64_t bytes)>& progress, const PatchPlan* patches = nullptr,
                   const nlohmann::json** failed_entry = nullptr);

}  // namespace native_update
