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
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::int64_t line_number = static_cast<std::int64_t>(index) + 1;
    context.notify("Processing text units", static_cast<double>(line_number) / line_total);
    const std::string_view line = lines[index];
    const std::size_t body_end = line.find_last_not_of("\r\n");
    const std::string_view body = body_end == std::string_view::npos ? std::string_view() : line.substr(0, body_end + 1);
    const std::string_view ending = line.substr(body.size());
    if (body.empty()) {
      output.append(line);
      continue;
    }
    const TransformedUnit unit = session.transform(body, TraceKind::TEXT, "line", Json{{"line", line_number}},
                                                   std::nullopt, std::nullopt, std::nullopt,
                                                   UnitLayout::TRACE_LABELLED);
    ++unit_count;
    output.append(trace_label(unit.trace_id)).append(unit.text).append(ending);
  }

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
