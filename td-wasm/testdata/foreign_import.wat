;; Imports a function that WASI preview 1 does not have.
(module
  (import "env" "host_call" (func $host_call))
  (memory (export "memory") 1)
  (func (export "_start") (call $host_call)))
