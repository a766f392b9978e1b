;; Grows its memory by 100 pages, then by 1 page, and writes "+" for each
;; growth that succeeded and "-" for each that failed.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func $mark (param $at i32) (param $grown i32)
    (i32.store8 (local.get $at)
      (select (i32.const 45) (i32.const 43) (i32.eq (local.get $grown) (i32.const -1)))))
  (func (export "_start")
    (call $mark (i32.const 100) (memory.grow (i32.const 100)))
    (call $mark (i32.const 101) (memory.grow (i32.const 1)))
    (i32.store (i32.const 0) (i32.const 100))
    (i32.store (i32.const 4) (i32.const 2))
    (drop (call $fd_write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))))
