/*
 * Defines the fixed category tables, turns a raw category choice into a set of types, and wraps a
 * detector so that only chosen types come out. The tables all derive from the label table, so its
 * rows decide which types exist and in what order they are shown. Each detection call narrows the
 * caller's allowed types to the selection where the inner detector can filter, runs the inner
 * detector, then filters its findings again. That second pass is what guarantees the result when
 * the inner detector cannot filter.
 */
#include "larkspan/detect/selection_filter.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace larkspan {
namespace {

// Takes the set by value so that callers can move theirs in and get the same set back once it is
// known to be non-empty.
EntityTypeSet require_selection(EntityTypeSet selection) {
  if (selection.empty()) throw std::invalid_argument("at least one de-identification option must be selected");
  return selection;
}

}  // namespace

// Must stay above the sets below: objects in one source file are initialised in order of
// definition, and those sets read this table while being built. A type without a row would be
// missing from ALL_ENTITY_TYPES, hence from the default selection, and entity_type_label would
// throw for it.
const std::vector<std::pair<EntityType, std::string_view>> ENTITY_TYPE_LABELS{
    {EntityType::PERSON, "患者姓名 / Patient name"},
    {EntityType::PROVIDER, "医务人员姓名 / Provider name"},
    {EntityType::PATIENT_ID, "病案号或患者编号 / MRN or patient ID"},
    {EntityType::GOVERNMENT_ID, "身份证或政府证件 / Government ID"},
    {EntityType::PASSPORT, "护照 / Passport"},
    {EntityType::PHONE, "电话或传真 / Phone or fax"},
    {EntityType::EMAIL, "电子邮箱 / Email"},
    {EntityType::ADDRESS, "地址 / Address"},
    {EntityType::ORGANIZATION, "单位或组织 / Organization"},
    {EntityType::FACILITY, "医院、科室或病区 / Facility or department"},
    {EntityType::DATE, "身份相关日期 / Identifying date"},
    {EntityType::ACCOUNT, "账户或用户名 / Account or username"},
    {EntityType::IP_ADDRESS, "IP地址 / IP address"},
    {EntityType::URL, "网址 / URL"},
    {EntityType::DEVICE_ID, "设备号、序列号或影像UID / Device ID or imaging UID"},
    {EntityType::LICENSE, "执业证或许可证 / License"},
    {EntityType::BARCODE, "二维码与条码 / QR & barcode"},
    {EntityType::FACE, "人脸或头面部特征 / Face or head feature"},
    {EntityType::SIGNATURE, "手写签名 / Signature"},
    {EntityType::SECRET, "密钥或口令 / Secret or credential"},
    {EntityType::QUASI_IDENTIFIER, "准标识符 / Quasi-identifier"},
    {EntityType::UNKNOWN_SENSITIVE, "疑似敏感内容 / Suspected sensitive content"},
};

// Built from this file's own table: tables of other files may not be initialised yet.
const EntityTypeSet ALL_ENTITY_TYPES = [] {
  EntityTypeSet all;
  for (const auto& [type, label] : ENTITY_TYPE_LABELS) all.insert(type);
  return all;
}();

const EntityTypeSet VISUAL_ENTITY_TYPES{EntityType::BARCODE, EntityType::FACE, EntityType::SIGNATURE};

const EntityTypeSet TEXTUAL_ENTITY_TYPES = [] {
  EntityTypeSet textual;
  // set_difference needs both inputs sorted by the same order, which the sets' own iteration
  // provides. The 22 labelled types less the 3 visual ones leave 19.
  std::set_difference(ALL_ENTITY_TYPES.begin(), ALL_ENTITY_TYPES.end(), VISUAL_ENTITY_TYPES.begin(),
                      VISUAL_ENTITY_TYPES.end(), std::inserter(textual, textual.end()));
  return textual;
}();

const std::vector<EntityType> ENTITY_TYPE_ORDER = [] {
  std::vector<EntityType> order;
  for (const auto& [type, label] : ENTITY_TYPE_LABELS) order.push_back(type);
  return order;
}();

// False for an empty selection and for a purely visual one: {FACE, BARCODE} gives false, {FACE,
// PHONE} gives true.
bool selects_textual_type(const EntityTypeSet& selection) {
  return std::any_of(selection.begin(), selection.end(),
                     [](EntityType type) { return TEXTUAL_ENTITY_TYPES.contains(type); });
}

std::vector<std::string> sorted_type_values(const EntityTypeSet& types) {
  std::vector<std::string> values;
  for (EntityType type : types) values.emplace_back(to_string(type));
  // The set iterates in the order of its enum values, so the texts need their own sort to come out
  // alphabetically.
  std::sort(values.begin(), values.end());
  return values;
}

std::string_view entity_type_label(EntityType entity_type) {
  for (const auto& [type, label] : ENTITY_TYPE_LABELS) {
    if (type == entity_type) return label;
  }
  throw std::invalid_argument("entity type has no label");
}

EntityTypeSet normalize_selected_entity_types(const std::optional<std::vector<std::string>>& selection) {
  // An absent selection means everything, whereas a present but empty list reaches
  // require_selection and throws.
  if (!selection) return ALL_ENTITY_TYPES;
  EntityTypeSet types;
  // Repeated values collapse into one, so {"PHONE", "PHONE"} selects a single type.
  for (const std::string& value : *selection) types.insert(entity_type_from_string(value));
  return require_selection(std::move(types));
}

EntityTypeSet normalize_selected_entity_types(const std::vector<EntityType>& selection) {
  return require_selection(EntityTypeSet(selection.begin(), selection.end()));
}

// An empty set is accepted here, unlike in normalize_selected_entity_types, and makes every
// detection result empty.
EntityFilteringDetector::EntityFilteringDetector(EntityDetector& inner, EntityTypeSet selected_entity_types)
    : inner_(inner), selected_(std::move(selected_entity_types)) {}

AllowedEntityTypes EntityFilteringDetector::passed_down(const AllowedEntityTypes& caller) const {
  // The caller's set goes down unchanged here; keep_selected applies the selection afterwards.
  if (!inner_.supports_entity_filtering()) return caller;
  if (!caller) return selected_;
  EntityTypeSet both;
  for (EntityType type : *caller) {
    if (selected_.contains(type)) both.insert(type);
  }
  // With {PHONE, EMAIL} selected and {EMAIL, DATE} from the caller, this is {EMAIL}. Disjoint sets
  // give an empty set, which differs from no set at all: null means the caller set no restriction.
  return both;
}

std::vector<Entity> EntityFilteringDetector::keep_selected(std::vector<Entity> findings,
                                                           const AllowedEntityTypes& caller) const {
  // A finding must pass both tests, and a null caller set skips the second. The survivors keep
  // their relative order.
  std::erase_if(findings, [&](const Entity& finding) {
    return !selected_.contains(finding.entity_type) || (caller && !caller->contains(finding.entity_type));
  });
  return findings;
}

std::vector<std::vector<Entity>> EntityFilteringDetector::keep_selected(std::vector<std::vector<Entity>> batches,
                                                                        const AllowedEntityTypes& caller) const {
  // Filters within each batch and never removes one, so a batch left without findings stays as an
  // empty vector and later batches keep their index.
  for (std::vector<Entity>& findings : batches) findings = keep_selected(std::move(findings), caller);
  return batches;
}

std::vector<Entity> EntityFilteringDetector::do_detect(std::string_view text, const std::optional<std::string>& header,
                                                       const AllowedEntityTypes& allowed_entity_types) {
  // The final filter gets the caller's original set, not the narrowed one, because keep_selected
  // checks the selection itself.
  return keep_selected(inner_.detect(text, header, passed_down(allowed_entity_types)), allowed_entity_types);
}

std::vector<std::vector<Entity>> EntityFilteringDetector::do_detect_many(
    const std::vector<std::string>& texts, const HeaderList* headers, double model_threshold_margin,
    const AllowedEntityTypes& allowed_entity_types) {
  return keep_selected(inner_.detect_many(texts, headers, model_threshold_margin, passed_down(allowed_entity_types)),
                       allowed_entity_types);
}

std::vector<std::vector<Entity>> EntityFilteringDetector::do_detect_each(
    const std::vector<std::string_view>& texts, const HeaderList* headers,
    const AllowedEntityTypes& allowed_entity_types) {
  return keep_selected(inner_.detect_each(texts, headers, passed_down(allowed_entity_types)), allowed_entity_types);
}

std::vector<Entity> EntityFilteringDetector::do_residual_detect(std::string_view text,
                                                                const ProtectedValueMatcher& approved_values,
                                                                const AllowedEntityTypes& allowed_entity_types) {
  // The approved values go to the inner detector untouched; only the types of the returned
  // findings are filtered here.
  return keep_selected(inner_.residual_detect(text, approved_values, passed_down(allowed_entity_types)),
                       allowed_entity_types);
}

std::vector<std::vector<Entity>> EntityFilteringDetector::do_residual_detect_many(
    const std::vector<std::string>& texts, const ProtectedValueMatcher& approved_values,
    const AllowedEntityTypes& allowed_entity_types) {
  return keep_selected(inner_.residual_detect_many(texts, approved_values, passed_down(allowed_entity_types)),
                       allowed_entity_types);
}

std::vector<std::vector<Entity>> EntityFilteringDetector::do_residual_detect_each(
    const std::vector<std::string_view>& texts, const std::vector<const ProtectedValueMatcher*>& approved_values,
    const AllowedEntityTypes& allowed_entity_types) {
  return keep_selected(inner_.residual_detect_each(texts, approved_values, passed_down(allowed_entity_types)),
                       allowed_entity_types);
}

Counts EntityFilteringDetector::counts(const std::vector<Entity>& findings) const {
  // No caller set exists here, so only the selection applies. The filter works on a copy, leaving
  // the caller's findings intact.
  return inner_.counts(keep_selected(findings));
}

}  // namespace larkspan
