#pragma once
// Schemas in the human-readable schema format: entity types with their
// attributes and parents, common types, and actions with what they apply to.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-authz/cedar/value.hpp"
#include "td-core/result.hpp"

namespace td::authz::cedar {

struct SchemaType;
using SchemaTypePtr = std::shared_ptr<const SchemaType>;

struct AttributeType {
  SchemaTypePtr type;
  bool required = true;
};

struct SchemaType {
  enum Kind { boolean, long_, string, set, record, entity };
  Kind kind;
  SchemaTypePtr element;                       // set
  std::map<std::string, AttributeType> attrs;  // record
  std::string entity_type;                     // entity: qualified name
};

struct EntityTypeDef {
  std::string name;                    // qualified: "Td::Host"
  std::vector<std::string> member_of;  // qualified parent types
  std::map<std::string, AttributeType> attrs;
};

struct ActionDef {
  EntityUid uid;  // Td::Action::"host.read"
  std::vector<std::string> principals;
  std::vector<std::string> resources;
  SchemaTypePtr context;  // a record type; empty record when not declared
  std::vector<EntityUid> member_of;
};

class Schema {
 public:
  const EntityTypeDef* entity_type(std::string_view name) const;
  const ActionDef* action(const EntityUid& uid) const;
  // The action as an entity, its groups as ancestors.
  const Entity* action_entity(const EntityUid& uid) const;
  const std::map<std::string, EntityTypeDef, std::less<>>& entity_types() const {
    return entity_types_;
  }
  const std::vector<ActionDef>& actions() const { return actions_; }
  // Whether an entity of type `child` can be a descendant of one of type
  // `ancestor` (or the same type).
  bool can_descend(std::string_view child, std::string_view ancestor) const;
  static bool is_action_type(std::string_view type) {
    return type == "Action" || type.ends_with("::Action");
  }

 private:
  friend td::Result<Schema> parse_schema(std::string_view text);
  std::map<std::string, EntityTypeDef, std::less<>> entity_types_;
  std::vector<ActionDef> actions_;
  std::vector<Entity> action_entities_;  // in the order of actions_
};

td::Result<Schema> parse_schema(std::string_view text);

// Whether `v` is a value of type `t` (entity values by their type name).
// On a mismatch `why` says what is wrong.
bool conforms(const Value& v, const SchemaType& t, std::string& why);

// The type as written in the schema language, for messages.
std::string describe(const SchemaType& t);

}  // namespace td::authz::cedar
