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
  // Lines are transformed in batches, so detection and the first residual check run once per
  // batch; `pending` holds the indices of the batch's lines with a body.
  std::vector<std::size_t> pending;
  std::vector<TransformRequest> requests;
  std::size_t written = 0;  // lines before this one are in `output`
  const auto flush = [&](std::size_t upto) {
    const std::vector<TransformedUnit> units = session.transform_many(requests);
    std::size_t next = 0;
    for (; written < upto; ++written) {
      const std::string_view line = lines[written];
      if (next < pending.size() && pending[next] == written) {
        const TransformedUnit& unit = units[next];
        const std::size_t body_size = requests[next].text.size();
        ++next;
        output.append(trace_label(unit.trace_id)).append(unit.text).append(line.substr(body_size));
      } else {
        output.append(line);
      }
    }
    unit_count += static_cast<std::int64_t>(units.size());
    pending.clear();
    requests.clear();
    context.notify("Processing text units", static_cast<double>(upto) / line_total);
  };
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    const std::size_t body_end = line.find_last_not_of("\r\n");
    if (body_end == std::string_view::npos) continue;  // a bare line ending is written as it is
    const std::int64_t line_number = static_cast<std::int64_t>(index) + 1;
    pending.push_back(index);
    requests.push_back(TransformRequest{std::string(line.substr(0, body_end + 1)), TraceKind::TEXT, "line",
                                        Json{{"line", line_number}}, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, UnitLayout::TRACE_LABELLED});
    if (requests.size() >= TEXT_BATCH_LINES) flush(index + 1);
  }
  flush(lines.size());

  const std::filesystem::path path = session.output_path(item.extension == ".md" ? ".md" : ".txt", "text");
  atomic_write_text(path, output);
  session.add_output(path);
  ArtifactResult& result = session.result();
  result.metadata["source_encoding"] = decoded.encoding;
  result.metadata["output_encoding"] = "utf-8";
  result.metadata["unit_count"] = unit_count;
  return session.finish();
}

}  // namespace larkspan
