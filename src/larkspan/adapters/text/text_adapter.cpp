#include "larkspan/adapters/text/text_adapter.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/adapters/text/text_decoder.hpp"
#include "larkspan/base/diagnostics.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/records/token_shape.hpp"

namespace larkspan {

void TextAdapter::prefetch(AdapterContext& context, const InventoryItem& item) {
  try {
    TextFileDecoder decoder(item.source_path);
    std::string text;
    std::string piece;
    std::vector<std::string_view> lines;
    // The block process detects first: its lines as process cuts them, without their boundaries.
    while (decoder.next(piece)) {
      text += piece;
      lines = split_lines_keep_ends(text);
      if (lines.size() > TEXT_BLOCK_LINES || text.size() >= TEXT_BLOCK_BYTES) break;
    }
    std::vector<std::string_view> bodies;
    for (const std::string_view line : lines) {
      if (bodies.size() >= TEXT_BLOCK_LINES) break;
      const std::size_t body_end = line.find_last_not_of("\r\n");
      if (body_end != std::string_view::npos) bodies.push_back(line.substr(0, body_end + 1));
    }
    context.detector.prefetch_each(bodies);
  } catch (const std::exception&) {
    // A file that does not read here is reported when it is processed.
  }
}

ArtifactResult TextAdapter::process(AdapterContext& context, const InventoryItem& item) {
  ArtifactSession session(context, item);
  auto decode_failed = [&]() {
    session.add_issue(IssueCode::TEXT_DECODE_FAILED, std::nullopt, Json::object(),
                      failure_kind_name(std::current_exception()));
    return session.finish();
  };
  std::optional<TextFileDecoder> decoder;
  try {
    decoder.emplace(item.source_path);
  } catch (const std::exception&) {
    return decode_failed();
  }

  // The file is read, detected and written a piece at a time: neither the source nor the output
  // is ever held whole.
  const std::filesystem::path path = session.output_path(item.extension == ".md" ? ".md" : ".txt", "text");
  AtomicFileWriter output(path, 0600, std::nullopt, WriteDurability::STAGED);
  std::int64_t unit_count = 0;
  std::int64_t line_number = 0;
  // Lines are detected a block at a time, so that their model inferences can run side by side;
  // each is then replaced, checked and written in order, as one line after another would be.
  // A pending line is a request's unit, or nothing but its boundary, then its boundary.
  struct PendingLine {
    std::optional<std::size_t> request;  // index into block
    std::string ending;
  };
  std::vector<PendingLine> pending;
  std::vector<TransformRequest> block;
  std::size_t block_bytes = 0;
  auto flush_block = [&]() {
    const std::vector<TransformedUnit> units = session.transform_each(block);
    for (const PendingLine& line : pending) {
      if (line.request) {
        const TransformedUnit& unit = units[*line.request];
        output.write(trace_label(unit.trace_id));
        output.write(unit.text);
      }
      output.write(line.ending);
    }
    unit_count += static_cast<std::int64_t>(units.size());
    context.notify("Processing text units",
                   static_cast<double>(decoder->bytes_read()) / static_cast<double>(std::max<std::uint64_t>(decoder->size(), 1)));
    pending.clear();
    block.clear();
    block_bytes = 0;
  };
  auto take_line = [&](std::string_view line) {
    ++line_number;
    const std::size_t body_end = line.find_last_not_of("\r\n");
    if (body_end == std::string_view::npos) {
      pending.push_back(PendingLine{std::nullopt, std::string(line)});
    } else {
      TransformRequest request;
      request.text = std::string(line.substr(0, body_end + 1));
      request.trace_kind = TraceKind::TEXT;
      request.locator_type = "line";
      request.locator = Json{{"line", line_number}};
      request.layout = UnitLayout::TRACE_LABELLED;
      pending.push_back(PendingLine{block.size(), std::string(line.substr(body_end + 1))});
      block.push_back(std::move(request));
    }
    block_bytes += line.size();
    if (pending.size() >= TEXT_BLOCK_LINES || block_bytes >= TEXT_BLOCK_BYTES) flush_block();
  };

  std::string encoding;
  try {
    encoding = decoder->encoding();
    // The last line of what has been read may go on in the next piece (a carriage return may be
    // followed by its line feed), so it waits until more is read or the file ends.
    std::string carried;
    std::string piece;
    while (decoder->next(piece)) {
      carried += piece;
      const std::vector<std::string_view> lines = split_lines_keep_ends(carried);
      for (std::size_t i = 0; i + 1 < lines.size(); ++i) take_line(lines[i]);
      if (lines.size() > 1) carried.erase(0, static_cast<std::size_t>(lines.back().data() - carried.data()));
    }
    for (const std::string_view line : split_lines_keep_ends(carried)) take_line(line);
    flush_block();
  } catch (const TextDecodeError&) {
    return decode_failed();
  }
  output.commit();
  session.add_output(path);
  ArtifactResult& result = session.result();
  result.metadata["source_encoding"] = encoding;
  result.metadata["output_encoding"] = "utf-8";
  result.metadata["unit_count"] = unit_count;
  return session.finish();
}

}  // namespace larkspan
