#include "larkspan/adapters/text/text_adapter.hpp"

#include <algorithm>

#include "larkspan/adapters/text/text_decoder.hpp"
#include "larkspan/base/diagnostics.hpp"
#include "larkspan/base/file_io.hpp"
#include "larkspan/records/token_shape.hpp"

namespace larkspan {

ArtifactResult TextAdapter::process(AdapterContext& context, const InventoryItem& item) {
  ArtifactSession session(context, item);
  DecodedText decoded;
  try {
    decoded = decode_text_file(item.source_path);
  } catch (const std::exception&) {
    session.add_issue(IssueCode::TEXT_DECODE_FAILED, std::nullopt, Json::object(),
                      failure_kind_name(std::current_exception()));
    return session.finish();
  }

  const std::vector<std::string_view> lines = split_lines_keep_ends(decoded.text);
  const double line_total = static_cast<double>(std::max<std::size_t>(lines.size(), 1));
  std::string output;
  output.reserve(decoded.text.size() + lines.size() * 24);
  std::int64_t unit_count = 0;
  // Lines are detected a block at a time, so that their model inferences can run side by side;
  // each is then replaced, checked and written in order, as one line after another would be.
  std::vector<TransformRequest> block;
  std::vector<std::size_t> block_lines;  // the line index of each request
  std::size_t block_bytes = 0;
  std::size_t written = 0;  // lines before this index are in the output
  // Copies the empty lines before `end` as they are.
  auto write_up_to = [&](std::size_t end) {
    for (; written < end; ++written) {
      context.notify("Processing text units", static_cast<double>(written + 1) / line_total);
      output.append(lines[written]);
    }
  };
  auto flush_block = [&]() {
    if (block.empty()) return;
    const std::vector<TransformedUnit> units = session.transform_each(block);
    for (std::size_t k = 0; k < units.size(); ++k) {
      const std::size_t index = block_lines[k];
      write_up_to(index);
      context.notify("Processing text units", static_cast<double>(index + 1) / line_total);
      const std::string_view line = lines[index];
      output.append(trace_label(units[k].trace_id)).append(units[k].text).append(line.substr(block[k].text.size()));
      written = index + 1;
    }
    unit_count += static_cast<std::int64_t>(units.size());
    block.clear();
    block_lines.clear();
    block_bytes = 0;
  };
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    const std::size_t body_end = line.find_last_not_of("\r\n");
    if (body_end == std::string_view::npos) continue;  // empty: copied in order by write_up_to
    TransformRequest request;
    request.text = std::string(line.substr(0, body_end + 1));
    request.trace_kind = TraceKind::TEXT;
    request.locator_type = "line";
    request.locator = Json{{"line", static_cast<std::int64_t>(index) + 1}};
    request.layout = UnitLayout::TRACE_LABELLED;
    block_bytes += request.text.size();
    block.push_back(std::move(request));
    block_lines.push_back(index);
    if (block.size() >= TEXT_BLOCK_LINES || block_bytes >= TEXT_BLOCK_BYTES) flush_block();
  }
  flush_block();
  write_up_to(lines.size());

  const std::filesystem::path path = session.output_path(item.extension == ".md" ? ".md" : ".txt", "text");
  atomic_write_text(path, output, 0600, WriteDurability::STAGED);
  session.add_output(path);
  ArtifactResult& result = session.result();
  result.metadata["source_encoding"] = decoded.encoding;
  result.metadata["output_encoding"] = "utf-8";
  result.metadata["unit_count"] = unit_count;
  return session.finish();
}

}  // namespace larkspan
