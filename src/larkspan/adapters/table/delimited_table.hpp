// Delimited tables (.csv, .tsv): the source streams through the strict text decoder and the
// record reader, chunk by chunk, into a generated table of the same delimiter (UTF-8 with a
// byte-order mark, LF record ends, minimal quoting), written atomically.
#pragma once

#include "larkspan/adapters/artifact_session.hpp"

namespace larkspan {

// TAB for ".tsv", comma for anything else.
char delimiter_for_suffix(std::string_view suffix);

// Works through the session's source; a source the decoder refuses gets TABLE_DECODE_FAILED
// and no output. Other errors propagate (the temporary output is removed).
void process_delimited(ArtifactSession& session);

}  // namespace larkspan
