/*
 * Holds the JSON Schema for spec objects as one constant string and sends it out, and builds two
 * schemas for the OpenAPI description in code. The string is copied into the response without
 * being parsed, so a JSON mistake in it still compiles and goes out unchanged. Inside the document
 * the kind selects the rules for "spec": adding a kind takes an entry in the kind list, an if/then
 * branch and a definition under "$defs". The OpenAPI builders do not read the document, so a
 * change to one side does not reach the other.
 */
#include "td-api/mgmt/spec/spec_schema.hpp"

#include <string>

#include "td-api/openapi/components.hpp"

namespace td::api::mgmt::spec {

// clang-format off
const std::string_view SPEC_SCHEMA_DOCUMENT = R"schema({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://taldrin.dev/schemas/spec-v1.json",
  "title": "Taldrin spec object (v1)",
  "description": "One object per file (docs/spec-format.md).",
  "type": "object",
  "required": [
    "apiVersion",
    "kind",
    "metadata"
  ],
  "additionalProperties": false,
  "properties": {
    "apiVersion": {
      "const": "v1"
    },
    "kind": {
      "enum": [
        "Layer",
        "Route",
        "Secret",
        "Test",
        "TestModule",
        "Monitor",
        "Suite",
        "Usage",
        "Workload",
        "RolloutPolicy",
        "ApprovalPolicy",
        "Settings",
        "Placement",
        "Template",
        "Targets",
        "Pipeline",
        "Attachment",
        "Environment"
      ]
    },
    "metadata": {
      "$ref": "#/$defs/metadata"
    },
    "spec": {
      "type": "object"
    }
  },
  "allOf": [
    {
      "if": {
        "properties": {
          "kind": {
            "const": "Layer"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/layer"
          }
        },
        "required": [
          "spec"
        ]
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "Route"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/route"
          }
        },
        "required": [
          "spec"
        ]
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "Secret"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/secret"
          },
          "metadata": {
            "properties": {
              "name": {
                "pattern": "^[A-Za-z0-9_]+$"
              }
            }
          }
        },
        "required": [
          "spec"
        ]
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "Test"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/test"
          }
        },
        "required": [
          "spec"
        ]
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "TestModule"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/testModule"
          }
        },
        "required": [
          "spec"
        ]
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "Monitor"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/monitor"
          }
        },
        "required": [
          "spec"
        ]
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "Suite"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/suite"
          }
        },
        "required": [
          "spec"
        ]
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "Environment"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/environment"
          }
        }
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "Usage"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/usage"
          }
        },
        "required": [
          "spec"
        ]
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "RolloutPolicy"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/rolloutPolicy"
          }
        },
        "required": [
          "spec"
        ]
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "ApprovalPolicy"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/approvalPolicy"
          }
        },
        "required": [
          "spec"
        ]
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "Placement"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/placement"
          }
        },
        "required": [
          "spec"
        ]
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "Workload"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/workload"
          }
        },
        "required": [
          "spec"
        ]
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "Template"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/template"
          }
        },
        "required": [
          "spec"
        ]
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "Targets"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/targets"
          }
        },
        "required": [
          "spec"
        ]
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "Pipeline"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/pipeline"
          }
        },
        "required": [
          "spec"
        ]
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "Attachment"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/attachment"
          },
          "metadata": {
            "properties": {
              "name": {
                "pattern": "^[a-z0-9]([a-z0-9-]{0,251}[a-z0-9])?$"
              }
            }
          }
        },
        "required": [
          "spec"
        ]
      }
    },
    {
      "if": {
        "properties": {
          "kind": {
            "const": "Settings"
          }
        },
        "required": [
          "kind"
        ]
      },
      "then": {
        "properties": {
          "spec": {
            "$ref": "#/$defs/settings"
          },
          "metadata": {
            "properties": {
              "name": {
                "enum": [
                  "telegraf",
                  "elastic-agent",
                  "vector",
                  "logstash",
                  "alloy",
                  "tests",
                  "usage",
                  "retention",
                  "assistant",
                  "alerting"
                ]
              }
            }
          }
        }
      }
    }
  ],
  "$defs": {
    "name": {
      "type": "string",
      "pattern": "^[a-z0-9]([a-z0-9.-]{0,251}[a-z0-9])?$"
    },
    "team": {
      "type": "string",
      "pattern": "^[a-z0-9][a-z0-9-]{0,62}$"
    },
    "duration": {
      "type": "string",
      "pattern": "^[\\t-\\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*(0|(([0-9]+(\\.[0-9]*)?|\\.[0-9]+)(ns|us|µs|ms|s|m|h|d))+)[\\t-\\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$"
    },
    "agentKind": {
      "enum": [
        "telegraf",
        "elastic-agent",
        "vector",
        "logstash",
        "alloy"
      ]
    },
    "labels": {
      "type": "object",
      "additionalProperties": {
        "type": "string",
        "maxLength": 256
      }
    },
    "metadata": {
      "type": "object",
      "properties": {
        "name": {
          "type": "string"
        },
        "owner": {
          "$ref": "#/$defs/team"
        },
        "description": {
          "type": "string"
        },
        "labels": {
          "$ref": "#/$defs/labels"
        }
      },
      "required": [
        "name",
        "owner"
      ],
      "additionalProperties": false
    },
    "selector": {
      "type": "object",
      "properties": {
        "matchLabels": {
          "$ref": "#/$defs/labels"
        },
        "matchExpressions": {
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "key": {
                "type": "string"
              },
              "operator": {
                "enum": [
                  "In",
                  "NotIn",
                  "Exists",
                  "DoesNotExist",
                  "Glob",
                  "NotGlob",
                  "Gt",
                  "Lt"
                ]
              },
              "values": {
                "type": "array",
                "items": {
                  "type": "string"
                }
              }
            },
            "required": [
              "key",
              "operator"
            ],
            "additionalProperties": false
          }
        }
      },
      "additionalProperties": false
    },
    "secretRef": {
      "type": "object",
      "properties": {
        "secretRef": {
          "type": "string",
          "pattern": "^[A-Za-z0-9_]+$"
        },
        "format": {
          "type": "string"
        }
      },
      "required": [
        "secretRef"
      ],
      "additionalProperties": false
    },
    "instance": {
      "type": "object",
      "properties": {
        "ensure": {
          "enum": [
            "present",
            "absent"
          ]
        },
        "options": {
          "type": "object"
        },
        "merge": {
          "type": "object",
          "additionalProperties": {
            "enum": [
              "append",
              "replace",
              "remove"
            ]
          }
        },
        "raw": {
          "type": "string"
        },
        "notes": {
          "type": "string"
        }
      },
      "additionalProperties": false
    },
    "instances": {
      "type": "object",
      "propertyNames": {
        "pattern": "^[a-z]+\\.[a-z0-9_]+(\\.[a-z0-9_-]+)?$"
      },
      "additionalProperties": {
        "$ref": "#/$defs/instance"
      }
    },
    "layer": {
      "type": "object",
      "properties": {
        "precedence": {
          "type": "integer"
        },
        "agentKind": {
          "$ref": "#/$defs/agentKind"
        },
        "agentVersions": {
          "type": "string"
        },
        "routes": {
          "type": "array",
          "items": {
            "$ref": "#/$defs/name"
          }
        },
        "selector": {
          "$ref": "#/$defs/selector"
        },
        "tags": {
          "$ref": "#/$defs/labels"
        },
        "tagsFromLabels": {
          "type": "object",
          "additionalProperties": {
            "type": "string"
          }
        },
        "upgradeTo": {
          "type": "string"
        },
        "useDefaults": {
          "type": "object",
          "properties": {
            "tags": {
              "$ref": "#/$defs/tags"
            },
            "alertLabels": {
              "$ref": "#/$defs/tags"
            }
          },
          "additionalProperties": false
        },
        "uses": {
          "type": "object",
          "propertyNames": {
            "pattern": "^[a-z0-9]([a-z0-9_-]{0,61}[a-z0-9])?$"
          },
          "additionalProperties": {
            "$ref": "#/$defs/use"
          }
        },
        "instances": {
          "$ref": "#/$defs/instances"
        }
      },
      "required": [
        "precedence",
        "agentKind",
        "selector"
      ],
      "additionalProperties": false
    },
    "tags": {
      "type": "object",
      "propertyNames": {
        "pattern": "^[A-Za-z_][A-Za-z0-9_]*$"
      },
      "additionalProperties": {
        "type": "string",
        "maxLength": 256
      }
    },
    "use": {
      "type": "object",
      "properties": {
        "template": {
          "$ref": "#/$defs/name"
        },
        "with": {
          "type": "object",
          "propertyNames": {
            "pattern": "^[A-Za-z][A-Za-z0-9_]*$"
          }
        },
        "tags": {
          "$ref": "#/$defs/tags"
        },
        "alertLabels": {
          "$ref": "#/$defs/tags"
        },
        "notes": {
          "type": "string"
        }
      },
      "required": [
        "template"
      ],
      "additionalProperties": false
    },
    "template": {
      "type": "object",
      "properties": {
        "agentKind": {
          "$ref": "#/$defs/agentKind"
        },
        "usableBy": {
          "type": "object",
          "properties": {
            "teams": {
              "type": "array",
              "items": {
                "type": "string"
              }
            }
          },
          "additionalProperties": false
        },
        "useTag": {
          "type": "string",
          "pattern": "^[A-Za-z_][A-Za-z0-9_]*$"
        },
        "params": {
          "type": "object",
          "propertyNames": {
            "pattern": "^[A-Za-z][A-Za-z0-9_]*$"
          },
          "additionalProperties": {
            "type": "object",
            "properties": {
              "type": {
                "enum": [
                  "string",
                  "integer",
                  "number",
                  "boolean",
                  "duration",
                  "list",
                  "table",
                  "secret"
                ]
              },
              "required": {
                "type": "boolean"
              },
              "default": {},
              "values": {
                "type": "array",
                "items": {
                  "type": "string"
                }
              },
              "alert": {
                "type": "boolean"
              },
              "description": {
                "type": "string"
              }
            },
            "required": [
              "type"
            ],
            "additionalProperties": false
          }
        },
        "instances": {
          "type": "object",
          "propertyNames": {
            "pattern": "^[a-z]+\\.[a-z0-9_]+(\\.[a-z0-9_-]+)?$"
          },
          "additionalProperties": {
            "type": "object",
            "properties": {
              "options": {
                "type": "object"
              },
              "raw": {
                "type": "string"
              },
              "notes": {
                "type": "string"
              },
              "forEach": {
                "type": "object",
                "properties": {
                  "param": {
                    "type": "string"
                  },
                  "tag": {
                    "type": "string"
                  }
                },
                "required": [
                  "param"
                ],
                "additionalProperties": false
              }
            },
            "additionalProperties": false
          }
        },
        "alerts": {
          "type": "object",
          "propertyNames": {
            "pattern": "^[A-Z][A-Za-z0-9_]*$"
          },
          "additionalProperties": {
            "type": "object",
            "properties": {
              "expr": {
                "type": "string"
              },
              "absent": {
                "type": "string"
              },
              "window": {
                "$ref": "#/$defs/duration"
              },
              "for": {
                "$ref": "#/$defs/duration"
              },
              "summary": {
                "type": "string"
              },
              "description": {
                "type": "string"
              },
              "labels": {
                "$ref": "#/$defs/tags"
              }
            },
            "required": [
              "window",
              "for"
            ],
            "additionalProperties": false,
            "oneOf": [
              {
                "required": [
                  "expr"
                ]
              },
              {
                "required": [
                  "absent"
                ]
              }
            ]
          }
        }
      },
      "required": [
        "agentKind",
        "instances"
      ],
      "additionalProperties": false
    },
    "route": {
      "type": "object",
      "properties": {
        "agentKind": {
          "$ref": "#/$defs/agentKind"
        },
        "usableBy": {
          "type": "object",
          "properties": {
            "teams": {
              "type": "array",
              "items": {
                "type": "string"
              }
            }
          },
          "additionalProperties": false
        },
        "output": {
          "type": "object"
        }
      },
      "required": [
        "agentKind",
        "output"
      ],
      "additionalProperties": false
    },
    "secret": {
      "type": "object",
      "properties": {
        "minAssurance": {
          "enum": [
            "low",
            "high"
          ]
        },
        "grant": {
          "$ref": "#/$defs/selector"
        },
        "constraints": {
          "type": "object",
          "properties": {
            "charset": {
              "enum": [
                "any",
                "printable"
              ]
            },
            "maxLength": {
              "type": "integer",
              "minimum": 1
            }
          },
          "additionalProperties": false
        },
        "source": {
          "type": "object",
          "properties": {
            "connection": {
              "type": "string",
              "pattern": "^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$"
            },
            "path": {
              "type": "string",
              "minLength": 1
            },
            "key": {
              "type": "string",
              "minLength": 1
            }
          },
          "required": [
            "connection",
            "path"
          ],
          "additionalProperties": false
        },
        "allowInUnreviewed": {
          "type": "boolean"
        }
      },
      "required": [
        "grant"
      ],
      "additionalProperties": false
    },
    "usage": {
      "type": "object",
      "properties": {
        "selector": {
          "$ref": "#/$defs/selector"
        },
        "interval": {
          "$ref": "#/$defs/duration"
        },
        "port": {
          "type": "integer",
          "minimum": 1024,
          "maximum": 65535
        },
        "apps": {
          "type": "object",
          "properties": {
            "unmapped": {
              "enum": [
                "drop",
                "bucket"
              ]
            }
          },
          "additionalProperties": false
        },
        "web": {
          "type": "object",
          "properties": {
            "domains": {
              "type": "array",
              "items": {
                "type": "string",
                "minLength": 1
              },
              "minItems": 1
            },
            "idleThreshold": {
              "$ref": "#/$defs/duration"
            }
          },
          "required": [
            "domains"
          ],
          "additionalProperties": false
        },
        "products": {
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "name": {
                "type": "string",
                "pattern": "^[a-z0-9_-]+$"
              },
              "match": {
                "type": "array",
                "items": {
                  "type": "string",
                  "minLength": 1
                },
                "minItems": 1
              }
            },
            "required": [
              "name",
              "match"
            ],
            "additionalProperties": false
          }
        }
      },
      "required": [
        "selector",
        "interval",
        "port"
      ],
      "additionalProperties": false
    },
    "monitor": {
      "type": "object",
      "properties": {
        "test": {
          "type": "string",
          "minLength": 1
        },
        "interval": {
          "$ref": "#/$defs/duration"
        },
        "selector": {
          "$ref": "#/$defs/selector"
        },
        "timeout": {
          "$ref": "#/$defs/duration"
        },
        "environment": {
          "$ref": "#/$defs/name"
        },
        "params": {
          "$ref": "#/$defs/plainValues"
        }
      },
      "required": [
        "test",
        "interval",
        "selector"
      ],
      "additionalProperties": false
    },
    "suite": {
      "type": "object",
      "properties": {
        "tests": {
          "type": "array",
          "items": {
            "type": "string",
            "pattern": "^[a-z0-9.*-]+$"
          }
        },
        "testSelector": {
          "$ref": "#/$defs/selector"
        },
        "setup": {
          "$ref": "#/$defs/name"
        },
        "teardown": {
          "$ref": "#/$defs/name"
        },
        "selector": {
          "$ref": "#/$defs/selector"
        },
        "environment": {
          "$ref": "#/$defs/name"
        },
        "params": {
          "$ref": "#/$defs/plainValues"
        },
        "matrix": {
          "type": "object",
          "propertyNames": {
            "pattern": "^[A-Za-z_$][A-Za-z0-9_$]*$"
          },
          "additionalProperties": {
            "type": "array",
            "items": {
              "$ref": "#/$defs/plainValue"
            },
            "minItems": 1
          }
        },
        "matrixExclude": {
          "type": "array",
          "items": {
            "type": "object",
            "propertyNames": {
              "pattern": "^[A-Za-z_$][A-Za-z0-9_$]*$"
            },
            "additionalProperties": {
              "$ref": "#/$defs/plainValue"
            },
            "minProperties": 1
          }
        },
        "cases": {
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "name": {
                "type": "string",
                "minLength": 1,
                "maxLength": 128
              },
              "params": {
                "$ref": "#/$defs/plainValues"
              }
            },
            "required": [
              "name"
            ],
            "additionalProperties": false
          },
          "maxItems": 64
        },
        "quarantine": {
          "type": "array",
          "items": {
            "type": "string",
            "pattern": "^[a-z0-9.*-]+$"
          }
        },
        "retries": {
          "type": "integer",
          "minimum": 0,
          "maximum": 2
        },
        "maxParallel": {
          "type": "integer",
          "minimum": 1
        },
        "failFast": {
          "type": "boolean"
        },
        "schedule": {
          "type": "string",
          "minLength": 1
        },
        "timezone": {
          "type": "string",
          "minLength": 1
        },
        "notify": {
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "kind": {
                "enum": [
                  "webhook",
                  "github",
                  "gitlab"
                ]
              },
              "url": {
                "type": "string",
                "format": "uri"
              },
              "on": {
                "type": "array",
                "items": {
                  "enum": [
                    "passed",
                    "failed",
                    "error",
                    "cancelled"
                  ]
                }
              },
              "secretRef": {
                "type": "string",
                "pattern": "^[A-Za-z0-9_]+$"
              },
              "repo": {
                "type": "string",
                "minLength": 1
              },
              "context": {
                "type": "string",
                "minLength": 1,
                "maxLength": 128
              }
            },
            "required": [
              "kind",
              "url"
            ],
            "additionalProperties": false
          }
        }
      },
      "additionalProperties": false,
      "anyOf": [
        {
          "required": [
            "tests"
          ]
        },
        {
          "required": [
            "testSelector"
          ]
        }
      ]
    },
    "plainValue": {
      "oneOf": [
        {
          "type": [
            "string",
            "number",
            "boolean"
          ]
        },
        {
          "type": "array",
          "items": {
            "type": [
              "string",
              "number",
              "boolean"
            ]
          }
        }
      ]
    },
    "plainValues": {
      "type": "object",
      "additionalProperties": {
        "$ref": "#/$defs/plainValue"
      }
    },
    "paramRef": {
      "type": "object",
      "properties": {
        "param": {
          "type": "string",
          "pattern": "^[A-Za-z_$][A-Za-z0-9_$]*$"
        },
        "format": {
          "type": "string",
          "pattern": "\\{\\}"
        }
      },
      "required": [
        "param"
      ],
      "additionalProperties": false
    },
    "environment": {
      "type": "object",
      "properties": {
        "selector": {
          "$ref": "#/$defs/selector"
        },
        "values": {
          "type": "object",
          "propertyNames": {
            "pattern": "^[A-Za-z0-9_$]+$"
          },
          "additionalProperties": {
            "oneOf": [
              {
                "$ref": "#/$defs/plainValue"
              },
              {
                "$ref": "#/$defs/secretRef"
              }
            ]
          }
        }
      },
      "additionalProperties": false
    },
    "test": {
      "type": "object",
      "properties": {
        "timeout": {
          "$ref": "#/$defs/duration"
        },
        "selector": {
          "$ref": "#/$defs/selector"
        },
        "environments": {
          "type": "array",
          "items": {
            "type": "string",
            "pattern": "^[a-z0-9.*-]+$"
          }
        },
        "browser": {
          "type": "object",
          "properties": {
            "startUrl": {
              "oneOf": [
                {
                  "type": "string",
                  "format": "uri"
                },
                {
                  "$ref": "#/$defs/paramRef"
                }
              ]
            },
            "allowHosts": {
              "type": "array",
              "items": {
                "oneOf": [
                  {
                    "type": "string"
                  },
                  {
                    "type": "object",
                    "properties": {
                      "param": {
                        "type": "string"
                      }
                    },
                    "required": [
                      "param"
                    ],
                    "additionalProperties": false
                  }
                ]
              }
            },
            "viewport": {
              "type": "object",
              "properties": {
                "width": {
                  "type": "integer"
                },
                "height": {
                  "type": "integer"
                },
                "deviceScaleFactor": {
                  "type": "number",
                  "minimum": 1,
                  "maximum": 4
                },
                "mobile": {
                  "type": "boolean"
                }
              },
              "required": [
                "width",
                "height"
              ],
              "additionalProperties": false
            },
            "locale": {
              "oneOf": [
                {
                  "type": "string",
                  "pattern": "^[A-Za-z]{2,8}(-[A-Za-z0-9]{1,8})*$"
                },
                {
                  "$ref": "#/$defs/paramRef"
                }
              ]
            },
            "timezone": {
              "oneOf": [
                {
                  "type": "string",
                  "minLength": 1
                },
                {
                  "$ref": "#/$defs/paramRef"
                }
              ]
            },
            "colorScheme": {
              "enum": [
                "light",
                "dark"
              ]
            },
            "permissions": {
              "type": "array",
              "items": {
                "enum": [
                  "geolocation",
                  "notifications",
                  "clipboard-write"
                ]
              },
              "uniqueItems": true
            },
            "geolocation": {
              "type": "object",
              "properties": {
                "latitude": {
                  "type": "number",
                  "minimum": -90,
                  "maximum": 90
                },
                "longitude": {
                  "type": "number",
                  "minimum": -180,
                  "maximum": 180
                },
                "accuracy": {
                  "type": "number",
                  "minimum": 0,
                  "maximum": 100000
                }
              },
              "required": [
                "latitude",
                "longitude"
              ],
              "additionalProperties": false
            },
            "cookies": {
              "type": "array",
              "items": {
                "type": "object",
                "properties": {
                  "name": {
                    "type": "string",
                    "minLength": 1
                  },
                  "value": {
                    "oneOf": [
                      {
                        "type": "string"
                      },
                      {
                        "$ref": "#/$defs/paramRef"
                      }
                    ]
                  },
                  "domain": {
                    "type": "string"
                  },
                  "path": {
                    "type": "string",
                    "pattern": "^/"
                  },
                  "secure": {
                    "type": "boolean"
                  },
                  "httpOnly": {
                    "type": "boolean"
                  },
                  "sameSite": {
                    "enum": [
                      "Strict",
                      "Lax",
                      "None"
                    ]
                  }
                },
                "required": [
                  "name",
                  "value"
                ],
                "additionalProperties": false
              },
              "maxItems": 50
            },
            "httpAuth": {
              "type": "object",
              "properties": {
                "user": {
                  "oneOf": [
                    {
                      "type": "string",
                      "minLength": 1
                    },
                    {
                      "$ref": "#/$defs/paramRef"
                    }
                  ]
                },
                "password": {
                  "type": "string",
                  "pattern": "^[A-Za-z0-9_]+$"
                },
                "hosts": {
                  "type": "array",
                  "items": {
                    "type": "string"
                  }
                }
              },
              "required": [
                "user",
                "password"
              ],
              "additionalProperties": false
            }
          },
          "required": [
            "startUrl"
          ],
          "additionalProperties": false
        },
        "desktop": {
          "type": "object",
          "properties": {
            "app": {
              "oneOf": [
                {
                  "type": "string",
                  "minLength": 1
                },
                {
                  "$ref": "#/$defs/paramRef"
                }
              ]
            },
            "args": {
              "type": "array",
              "items": {
                "oneOf": [
                  {
                    "type": "string"
                  },
                  {
                    "$ref": "#/$defs/paramRef"
                  }
                ]
              }
            },
            "allowHosts": {
              "type": "array",
              "items": {
                "oneOf": [
                  {
                    "type": "string"
                  },
                  {
                    "type": "object",
                    "properties": {
                      "param": {
                        "type": "string"
                      }
                    },
                    "required": [
                      "param"
                    ],
                    "additionalProperties": false
                  }
                ]
              }
            }
          },
          "required": [
            "app"
          ],
          "additionalProperties": false
        },
        "secrets": {
          "type": "object",
          "propertyNames": {
            "pattern": "^[A-Za-z0-9_]+$"
          },
          "additionalProperties": {
            "oneOf": [
              {
                "type": "object",
                "properties": {
                  "secretRef": {
                    "type": "string",
                    "pattern": "^[A-Za-z0-9_]+$"
                  }
                },
                "required": [
                  "secretRef"
                ],
                "additionalProperties": false
              },
              {
                "type": "object",
                "properties": {
                  "required": {
                    "const": true
                  }
                },
                "required": [
                  "required"
                ],
                "additionalProperties": false
              }
            ]
          }
        },
        "params": {
          "type": "object",
          "propertyNames": {
            "pattern": "^[A-Za-z_$][A-Za-z0-9_$]*$"
          },
          "additionalProperties": {
            "type": "object",
            "properties": {
              "type": {
                "enum": [
                  "string",
                  "integer",
                  "number",
                  "boolean",
                  "list"
                ]
              },
              "required": {
                "type": "boolean"
              },
              "default": {
                "$ref": "#/$defs/plainValue"
              },
              "values": {
                "type": "array",
                "items": {
                  "type": "string"
                }
              },
              "description": {
                "type": "string"
              }
            },
            "required": [
              "type"
            ],
            "additionalProperties": false
          }
        },
        "files": {
          "type": "object",
          "propertyNames": {
            "type": "string",
            "minLength": 1,
            "maxLength": 128,
            "pattern": "^[^/\\\\:*?\"<>|\\u0000-\\u001f\\u007f]+\\.[^/\\\\:*?\"<>|\\u0000-\\u001f\\u007f.]+$"
          },
          "additionalProperties": {
            "oneOf": [
              {
                "type": "object",
                "properties": {
                  "text": {
                    "type": "string",
                    "maxLength": 262144
                  }
                },
                "required": [
                  "text"
                ],
                "additionalProperties": false
              },
              {
                "type": "object",
                "properties": {
                  "base64": {
                    "type": "string",
                    "maxLength": 262144,
                    "contentEncoding": "base64"
                  }
                },
                "required": [
                  "base64"
                ],
                "additionalProperties": false
              }
            ]
          },
          "maxProperties": 32
        },
        "evidence": {
          "enum": [
            "off",
            "failure",
            "trace",
            "always"
          ]
        },
        "imports": {
          "type": "array",
          "items": {
            "$ref": "#/$defs/name"
          }
        },
        "script": {
          "type": "string",
          "maxLength": 262144
        }
      },
      "required": [
        "timeout",
        "script"
      ],
      "additionalProperties": false,
      "oneOf": [
        {
          "required": [
            "browser"
          ]
        },
        {
          "required": [
            "desktop"
          ]
        }
      ]
    },
    "testModule": {
      "type": "object",
      "properties": {
        "script": {
          "type": "string",
          "maxLength": 262144
        }
      },
      "required": [
        "script"
      ],
      "additionalProperties": false
    },
    "rolloutPolicy": {
      "type": "object",
      "properties": {
        "appliesTo": {
          "type": "object",
          "properties": {
            "agentKinds": {
              "type": "array",
              "items": {
                "enum": [
                  "telegraf",
                  "elastic-agent",
                  "vector",
                  "logstash",
                  "alloy",
                  "taldrin-agent"
                ]
              }
            }
          },
          "required": [
            "agentKinds"
          ]
        },
        "stages": {
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "name": {
                "type": "string"
              },
              "selector": {
                "$ref": "#/$defs/selector"
              },
              "bakeTime": {
                "$ref": "#/$defs/duration"
              },
              "approval": {
                "type": "boolean"
              },
              "windows": {
                "type": "array",
                "items": {
                  "type": "object",
                  "properties": {
                    "days": {
                      "type": "array",
                      "items": {
                        "enum": [
                          "mon",
                          "tue",
                          "wed",
                          "thu",
                          "fri",
                          "sat",
                          "sun"
                        ]
                      },
                      "minItems": 1
                    },
                    "from": {
                      "type": "string",
                      "pattern": "^([01][0-9]|2[0-3]):[0-5][0-9]$"
                    },
                    "to": {
                      "type": "string",
                      "pattern": "^([01][0-9]|2[0-3]):[0-5][0-9]$"
                    },
                    "timeZone": {
                      "type": "string"
                    }
                  },
                  "required": [
                    "days",
                    "from",
                    "to",
                    "timeZone"
                  ],
                  "additionalProperties": false
                }
              }
            },
            "required": [
              "name",
              "selector"
            ],
            "additionalProperties": false
          },
          "minItems": 1
        },
        "guardrails": {
          "type": "object",
          "properties": {
            "minInSyncRatio": {
              "type": "number",
              "minimum": 0,
              "maximum": 1
            },
            "maxHealthRegression": {
              "type": "number",
              "minimum": 0,
              "maximum": 1
            },
            "maxNotReporting": {
              "type": "number",
              "minimum": 0,
              "maximum": 1
            }
          },
          "additionalProperties": false
        }
      },
      "required": [
        "appliesTo",
        "stages"
      ],
      "additionalProperties": false
    },
    "approvalPolicy": {
      "type": "object",
      "properties": {
        "anyHost": {
          "$ref": "#/$defs/selector"
        },
        "requireExternalRef": {
          "type": "boolean"
        },
        "externalRefPattern": {
          "type": "string",
          "minLength": 1
        }
      },
      "required": [
        "anyHost"
      ],
      "additionalProperties": false
    },
    "placement": {
      "type": "object",
      "properties": {
        "among": {
          "$ref": "#/$defs/selector"
        },
        "count": {
          "type": "integer",
          "minimum": 0
        },
        "spread": {
          "type": "string"
        },
        "label": {
          "$ref": "#/$defs/labels",
          "minProperties": 1,
          "maxProperties": 1
        },
        "grace": {
          "$ref": "#/$defs/duration"
        }
      },
      "required": [
        "among",
        "count",
        "label"
      ],
      "additionalProperties": false
    },
    "workloadKeyRef": {
      "type": "object",
      "properties": {
        "name": {
          "type": "string"
        },
        "key": {
          "type": "string"
        },
        "optional": {
          "type": "boolean"
        }
      },
      "required": [
        "name",
        "key"
      ],
      "additionalProperties": false
    },
    "workloadProjectedObject": {
      "type": "object",
      "properties": {
        "name": {
          "type": "string"
        },
        "items": {
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "key": {
                "type": "string"
              },
              "path": {
                "type": "string"
              }
            },
            "required": [
              "key",
              "path"
            ],
            "additionalProperties": false
          }
        },
        "optional": {
          "type": "boolean"
        }
      },
      "required": [
        "name"
      ],
      "additionalProperties": false
    },
    "workload": {
      "type": "object",
      "properties": {
        "connector": {
          "type": "string",
          "pattern": "^[a-z0-9.-]+/[a-z0-9-]+$"
        },
        "agentKind": {
          "const": "vector"
        },
        "version": {
          "type": "string",
          "minLength": 1
        },
        "image": {
          "type": "string",
          "minLength": 1
        },
        "replicas": {
          "type": "integer",
          "minimum": 0,
          "maximum": 100
        },
        "labels": {
          "$ref": "#/$defs/labels"
        },
        "podAnnotations": {
          "type": "object",
          "additionalProperties": {
            "type": "string"
          }
        },
        "ports": {
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "name": {
                "type": "string",
                "maxLength": 15
              },
              "port": {
                "type": "integer",
                "minimum": 1,
                "maximum": 65535
              },
              "protocol": {
                "enum": [
                  "TCP",
                  "UDP"
                ]
              },
              "routes": {
                "type": "array",
                "items": {
                  "type": "object",
                  "properties": {
                    "name": {
                      "type": "string",
                      "maxLength": 63
                    },
                    "host": {
                      "type": "string"
                    }
                  },
                  "additionalProperties": false
                }
              }
            },
            "required": [
              "name",
              "port"
            ],
            "additionalProperties": false
          }
        },
        "resources": {
          "type": "object",
          "properties": {
            "requests": {
              "type": "object",
              "additionalProperties": {
                "type": "string"
              }
            },
            "limits": {
              "type": "object",
              "additionalProperties": {
                "type": "string"
              }
            }
          },
          "additionalProperties": false
        },
        "persistence": {
          "type": "object",
          "properties": {
            "size": {
              "type": "string"
            },
            "storageClass": {
              "type": "string"
            }
          },
          "required": [
            "size"
          ],
          "additionalProperties": false
        },
        "volumes": {
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "name": {
                "type": "string"
              },
              "mountPath": {
                "type": "string"
              },
              "readOnly": {
                "type": "boolean"
              },
              "configMap": {
                "type": "string"
              },
              "secret": {
                "type": "string"
              },
              "persistentVolumeClaim": {
                "type": "string"
              },
              "emptyDir": {
                "type": "object",
                "properties": {
                  "sizeLimit": {
                    "type": "string"
                  },
                  "medium": {
                    "const": "Memory"
                  }
                },
                "additionalProperties": false
              },
              "projected": {
                "type": "object",
                "properties": {
                  "sources": {
                    "type": "array",
                    "items": {
                      "type": "object",
                      "properties": {
                        "configMap": {
                          "$ref": "#/$defs/workloadProjectedObject"
                        },
                        "secret": {
                          "$ref": "#/$defs/workloadProjectedObject"
                        },
                        "downwardAPI": {
                          "type": "object",
                          "properties": {
                            "items": {
                              "type": "array",
                              "items": {
                                "type": "object",
                                "properties": {
                                  "path": {
                                    "type": "string"
                                  },
                                  "fieldPath": {
                                    "type": "string"
                                  }
                                },
                                "required": [
                                  "path",
                                  "fieldPath"
                                ],
                                "additionalProperties": false
                              }
                            }
                          },
                          "required": [
                            "items"
                          ],
                          "additionalProperties": false
                        }
                      },
                      "additionalProperties": false,
                      "minProperties": 1,
                      "maxProperties": 1
                    },
                    "minItems": 1
                  }
                },
                "required": [
                  "sources"
                ],
                "additionalProperties": false
              }
            },
            "required": [
              "name",
              "mountPath"
            ],
            "additionalProperties": false
          }
        },
        "maxUnavailable": {
          "type": "integer",
          "minimum": 1
        },
        "nodeSelector": {
          "type": "object",
          "additionalProperties": {
            "type": "string"
          }
        },
        "tolerations": {
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "key": {
                "type": "string"
              },
              "operator": {
                "enum": [
                  "Equal",
                  "Exists"
                ]
              },
              "value": {
                "type": "string"
              },
              "effect": {
                "enum": [
                  "NoSchedule",
                  "PreferNoSchedule",
                  "NoExecute"
                ]
              }
            },
            "additionalProperties": false
          }
        },
        "priorityClassName": {
          "type": "string"
        },
        "topologySpread": {
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "topologyKey": {
                "type": "string"
              },
              "maxSkew": {
                "type": "integer",
                "minimum": 1,
                "maximum": 10
              },
              "whenUnsatisfiable": {
                "enum": [
                  "ScheduleAnyway",
                  "DoNotSchedule"
                ]
              }
            },
            "required": [
              "topologyKey"
            ],
            "additionalProperties": false
          }
        },
        "env": {
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "name": {
                "type": "string",
                "pattern": "^[A-Za-z_][A-Za-z0-9_]*$"
              },
              "value": {
                "type": "string"
              },
              "valueFrom": {
                "type": "object",
                "properties": {
                  "configMapKeyRef": {
                    "$ref": "#/$defs/workloadKeyRef"
                  },
                  "secretKeyRef": {
                    "$ref": "#/$defs/workloadKeyRef"
                  },
                  "fieldRef": {
                    "type": "object",
                    "properties": {
                      "fieldPath": {
                        "type": "string"
                      }
                    },
                    "required": [
                      "fieldPath"
                    ],
                    "additionalProperties": false
                  },
                  "resourceFieldRef": {
                    "type": "object",
                    "properties": {
                      "resource": {
                        "type": "string"
                      },
                      "divisor": {
                        "type": "string"
                      }
                    },
                    "required": [
                      "resource"
                    ],
                    "additionalProperties": false
                  }
                },
                "additionalProperties": false,
                "minProperties": 1,
                "maxProperties": 1
              }
            },
            "required": [
              "name"
            ],
            "additionalProperties": false,
            "oneOf": [
              {
                "required": [
                  "value"
                ]
              },
              {
                "required": [
                  "valueFrom"
                ]
              }
            ]
          }
        },
        "podMonitor": {
          "type": "object",
          "properties": {
            "port": {
              "type": "string"
            },
            "path": {
              "type": "string"
            },
            "interval": {
              "type": "string"
            },
            "scrapeTimeout": {
              "type": "string"
            }
          },
          "required": [
            "port"
          ],
          "additionalProperties": false
        }
      },
      "required": [
        "connector",
        "agentKind",
        "version"
      ],
      "additionalProperties": false
    },
    "pipeline": {
      "type": "object",
      "properties": {
        "layer": {
          "$ref": "#/$defs/name"
        },
        "inputs": {
          "type": "object",
          "propertyNames": {
            "pattern": "^[a-z0-9_-]+$"
          },
          "additionalProperties": {
            "type": "object",
            "properties": {
              "source": {
                "type": "string",
                "pattern": "^sources\\.prometheus_remote_write(\\.[a-z0-9_-]+)?$"
              },
              "profile": {
                "enum": [
                  "prometheus-remote-write"
                ]
              },
              "url": {
                "type": "string",
                "pattern": "^https?://"
              },
              "username": {
                "type": "string",
                "minLength": 1
              },
              "password": {
                "$ref": "#/$defs/secretRef"
              },
              "usableBy": {
                "type": "object",
                "properties": {
                  "teams": {
                    "type": "array",
                    "items": {
                      "type": "string"
                    }
                  }
                },
                "additionalProperties": false
              },
              "senders": {
                "$ref": "#/$defs/selector"
              }
            },
            "required": [
              "source",
              "profile",
              "url",
              "username",
              "password",
              "senders"
            ],
            "additionalProperties": false
          },
          "minProperties": 1
        }
      },
      "required": [
        "layer",
        "inputs"
      ],
      "additionalProperties": false
    },
    "attachment": {
      "type": "object",
      "properties": {
        "agentKind": {
          "enum": [
            "telegraf",
            "alloy"
          ]
        },
        "pipeline": {
          "$ref": "#/$defs/name"
        },
        "input": {
          "type": "string",
          "pattern": "^[a-z0-9_-]+$"
        },
        "selector": {
          "$ref": "#/$defs/selector"
        },
        "measurements": {
          "type": "array",
          "items": {
            "type": "string",
            "minLength": 1
          }
        },
        "enabled": {
          "type": "boolean"
        }
      },
      "required": [
        "pipeline",
        "input",
        "selector"
      ],
      "additionalProperties": false
    },
    "targets": {
      "type": "object",
      "properties": {
        "usableBy": {
          "type": "object",
          "properties": {
            "teams": {
              "type": "array",
              "items": {
                "type": "string"
              }
            }
          },
          "additionalProperties": false
        },
        "key": {
          "enum": [
            "address",
            "name"
          ]
        },
        "attrs": {
          "type": "object",
          "propertyNames": {
            "pattern": "^[a-z][a-z0-9_]{0,62}$"
          },
          "additionalProperties": {
            "type": "string",
            "minLength": 1
          }
        },
        "max": {
          "type": "integer",
          "minimum": 1,
          "maximum": 20000
        },
        "limits": {
          "type": "object",
          "properties": {
            "removedPercent": {
              "type": "integer",
              "minimum": 0,
              "maximum": 100
            },
            "removedMin": {
              "type": "integer",
              "minimum": 0
            }
          },
          "additionalProperties": false
        },
        "source": {
          "type": "object",
          "properties": {
            "connection": {
              "type": "string",
              "pattern": "^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$"
            },
            "object": {
              "enum": [
                "ipv4address",
                "record:host"
              ]
            },
            "networkView": {
              "type": "string",
              "minLength": 1
            },
            "networks": {
              "type": "array",
              "items": {
                "type": "string"
              }
            },
            "networkAttrs": {
              "type": "object",
              "additionalProperties": {
                "type": "string"
              }
            },
            "name": {
              "type": "string",
              "minLength": 1
            },
            "dnsView": {
              "type": "string",
              "minLength": 1
            },
            "hosts": {
              "type": "object",
              "properties": {
                "selector": {
                  "$ref": "#/$defs/selector"
                }
              },
              "required": [
                "selector"
              ],
              "additionalProperties": false
            }
          },
          "additionalProperties": false,
          "oneOf": [
            {
              "required": [
                "connection"
              ]
            },
            {
              "required": [
                "hosts"
              ]
            }
          ]
        }
      },
      "required": [
        "source"
      ],
      "additionalProperties": false
    },
    "settings": {
      "type": "object",
      "properties": {
        "projectedLabels": {
          "type": "array",
          "items": {
            "type": "string"
          }
        },
        "hostTag": {
          "enum": [
            "lowercase",
            "inventory",
            "agent"
          ]
        },
        "watchInterval": {
          "$ref": "#/$defs/duration"
        },
        "pollTimeout": {
          "$ref": "#/$defs/duration"
        },
        "upgradeSourceUri": {
          "type": "string"
        },
        "pollInterval": {
          "$ref": "#/$defs/duration"
        },
        "stabilityLevel": {
          "enum": [
            "generally-available",
            "public-preview",
            "experimental"
          ]
        },
        "communityComponents": {
          "type": "boolean"
        },
        "telemetry": {
          "type": "object",
          "properties": {
            "enabled": {
              "type": "boolean"
            },
            "interval": {
              "$ref": "#/$defs/duration"
            },
            "selector": {
              "$ref": "#/$defs/selector"
            }
          },
          "additionalProperties": false
        },
        "tap": {
          "type": "object",
          "properties": {
            "enabled": {
              "type": "boolean"
            },
            "maxSeconds": {
              "type": "integer",
              "minimum": 1,
              "maximum": 300
            },
            "maxEvents": {
              "type": "integer",
              "minimum": 1,
              "maximum": 500
            },
            "redact": {
              "type": "array",
              "items": {
                "type": "string",
                "minLength": 1
              }
            }
          },
          "additionalProperties": false
        },
        "heartbeat": {
          "type": "object",
          "properties": {
            "interval": {
              "$ref": "#/$defs/duration"
            },
            "caFile": {
              "type": "string"
            },
            "logLevel": {
              "enum": [
                "error",
                "warn",
                "info",
                "debug",
                "trace"
              ]
            },
            "logLimit": {
              "type": "integer",
              "minimum": 0
            }
          },
          "additionalProperties": false
        },
        "status": {
          "type": "object",
          "properties": {
            "fail": {
              "type": "string"
            },
            "warn": {
              "type": "string"
            }
          },
          "additionalProperties": false
        },
        "metricLabels": {
          "type": "array",
          "items": {
            "type": "string"
          }
        },
        "failedRunsKept": {
          "type": "integer",
          "minimum": 0
        },
        "passedRunsKept": {
          "type": "integer",
          "minimum": 0
        },
        "suiteRunsKept": {
          "type": "integer",
          "minimum": 0
        },
        "statusEvents": {
          "$ref": "#/$defs/duration"
        },
        "agentLogs": {
          "$ref": "#/$defs/duration"
        },
        "secretDeliveries": {
          "$ref": "#/$defs/duration"
        },
        "artifactsUnreferenced": {
          "$ref": "#/$defs/duration"
        },
        "silentAgents": {
          "$ref": "#/$defs/duration"
        },
        "diagnostics": {
          "$ref": "#/$defs/duration"
        },
        "defaultModel": {
          "type": "string"
        },
        "promptAddendum": {
          "type": "string"
        },
        "mcp": {
          "type": "boolean"
        },
        "labels": {
          "type": "array",
          "items": {
            "type": "string",
            "pattern": "^[A-Za-z_][A-Za-z0-9_]*$"
          },
          "uniqueItems": true
        },
        "requiredTags": {
          "type": "array",
          "items": {
            "type": "string"
          }
        },
        "requiredAnyTags": {
          "type": "array",
          "items": {
            "type": "string"
          }
        },
        "forbiddenTags": {
          "type": "array",
          "items": {
            "type": "string"
          }
        },
        "forbiddenAlertLabels": {
          "type": "array",
          "items": {
            "type": "string"
          }
        }
      },
      "additionalProperties": false
    }
  }
}
)schema";
// clang-format on

http::Response serve_spec_schema() {
  // In the document being sent, each "if" requires "kind" besides comparing it. A "const" under
  // "properties" passes when the key is absent, so without that an object lacking a kind would
  // match all the branches and collect the errors of each. Most branches also require "spec";
  // Environment and Settings do not, so such an object may consist of apiVersion, kind and
  // metadata alone. An unknown kind matches no branch and fails on the kind list only.
  http::Response response;
  // This is the media type for JSON Schema rather than plain application/json, so a client that
  // accepts only the latter by exact comparison will not recognise the answer. The dialect itself
  // is named inside the document by "$schema". It matters for the rules: since draft 2019-09
  // keywords beside a "$ref" also count, and the placement label relies on this to demand exactly
  // one entry on top of the shared label rules. Under draft 7 that limit would be ignored.
  response.headers.add("content-type", "application/schema+json");
  // The constant is a view, and the body needs its own string, so this copies the text on each
  // call. The text is a raw string literal, in which C++ leaves backslashes alone; the escapes
  // belong to JSON. A doubled backslash before a dot therefore reaches the pattern as a single one
  // and matches a literal dot. The duration pattern shows the effect: "1h30m", "1.5h" and "0"
  // pass, while "5" fails for lack of a unit and "-5m" for its sign.
  response.body = std::string(SPEC_SCHEMA_DOCUMENT);
  // The body also carries choices between keys that are easy to break when editing. A Test has
  // exactly one of browser and desktop, and a Targets source exactly one of connection and hosts,
  // both through "oneOf". A Suite uses "anyOf", so tests and testSelector may appear together but
  // not both be missing. The shared metadata rule asks only that the name is a string; Secret and
  // Attachment add a pattern and Settings a fixed list in their own branches, so a name rule for
  // another kind belongs in its branch.
  return response;
}

// Passes on the shared label schema, so callers here get the same definition as other users of
// that function. The "labels" entry in the document above is a separate definition, with string
// values of at most 256 characters, and has to be changed on its own.
openapi::ObjectSchema describe_labels_schema() { return openapi::labels_schema(); }

// Describes the reported state of a route: name and admitted must be present, host and reason may
// be null or left out. An object with name "in", admitted false, host null and reason
// "HostAlreadyClaimed" fits. It has nothing to do with the "route" definition in the document
// above, which checks the agentKind and output of a Route spec. The schema is assembled from
// scratch on each call and returned by value.
openapi::ObjectSchema build_report_route_schema() {
  // Makes a fresh schema for each use, so host and reason share the type rule but carry their own
  // description. The text is taken by value and moved in.
  auto nullable_text = [](std::string description) {
    openapi::ObjectSchema s;
    // Both types are listed because null is a real answer here. With string alone, a report for a
    // route that is not admitted yet, with host set to null, would not fit the schema.
    s.types = {openapi::Type::string, openapi::Type::null};
    s.description = std::move(description);
    return s;
  };
  // Starts from a bare object type; the description, the properties and the required list are all
  // filled in below, and the value is complete only after the last assignment.
  auto schema = openapi::typed(openapi::Type::object);
  schema.description = "A Workload's Route and whether the router admitted it.";
  // A plain string without null: a report always has to say which route it is about, even when the
  // router has given no host or reason.
  schema.properties.set("name", openapi::typed(openapi::Type::string));
  // Null and absence both fit, since host is not in the required list. A consumer has to treat the
  // two alike and should look at "admitted" rather than at the presence of a host.
  schema.properties.set(
      "host", nullable_text("The host it names or OpenShift derived; None until admitted."));
  // A plain boolean that is also required, so "not admitted" is stated as false and cannot be
  // confused with a report that left the field out.
  schema.properties.set("admitted", openapi::typed(openapi::Type::boolean));
  // The adjacent literals are joined into one string, so the spaces at the end of the pieces keep
  // the words apart. The line feed after "example" is part of the description and appears in the
  // published text.
  schema.properties.set("reason", nullable_text("The router's reason when not admitted, for "
                                                "example\n`HostAlreadyClaimed` while an older "
                                                "Route holds the host."));
  // These names must match the property keys set above letter for letter; a misspelt one would
  // demand a property that the schema does not describe. Being required and allowing null are
  // separate matters: adding host here would force the key to be present but still let it be null.
  schema.required = {"name", "admitted"};
  // Nothing here restricts further properties, unlike the closed objects in the document above,
  // which set "additionalProperties" to false.
  return schema;
}

}  // namespace td::api::mgmt::spec
