// A chunked message that reassembly refuses for its bound is answered: an
// add-in's call with its error answer, once its request id has been read from
// the message's text as the pieces pass (they are read and dropped, never
// kept); any other message, or a call whose id cannot be read, with the
// connection's close (1009), as for a single frame over the server's limit.
// The refusal takes the place of the message's buffer in its client's table
// until the last piece has passed, so that later pieces open nothing.
#pragma once

#include "business_layer/relvane/relvane.hpp"

namespace relvane {

// One piece of a chunked message, as read.
struct ChunkPiece {
  py::object chunk_id;
  long long index = 0, total = 0;
  py::object data;  // text, or None
};

// Refuses the message of `piece` from `client_type`/`client_id`, over `limit`
// characters: `stored` is the list of pieces its buffer holds so far (None
// for pieces not kept), and `piece` the one that passed the bound. The
// client's `table` holds the refusal from now on, under the chunk id, for
// `connection` (whose departure drops it).
void refuse_chunked_message(py::dict table, const ChunkPiece& piece, py::handle stored, py::handle client_type,
                            py::handle client_id, long long limit, double now, py::handle connection);

// Whether an entry of a client's table is a refusal, and a later piece of it.
bool is_refused_message(py::handle entry);
void pass_refused_piece(py::dict table, py::handle entry, const ChunkPiece& piece, py::handle client_type,
                        py::handle client_id, double now);

}  // namespace relvane
