;; Shows what a previous run could have left in its memory, then leaves its
;; request there. Standard output: one byte, the memory's size in pages,
;; then bytes 16 to 65535 of the memory as this run found them. The request
;; is then copied to byte 16; a request starting with "g" then grows the
;; memory by a page and writes "!!!!" there and from there to standard
;; output, one starting with "t" traps.
(module
  (import "wasi_snapshot_preview1" "fd_read" (func $fd_read (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1 4)
  (func $write (param $at i32) (param $len i32)
    (i32.store (i32.const 0) (local.get $at))
    (i32.store (i32.const 4) (local.get $len))
    (drop (call $fd_write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8))))
  (func (export "_start")
    (i32.store8 (i32.const 12) (memory.size))
    (call $write (i32.const 12) (i32.const 1))
    (call $write (i32.const 16) (i32.const 65520))
    (i32.store (i32.const 0) (i32.const 16))
    (i32.store (i32.const 4) (i32.const 65520))
    (drop (call $fd_read (i32.const 0) (i32.const 0) (i32.const 1) (i32.const 8)))
    (if (i32.eq (i32.load8_u (i32.const 16)) (i32.const 103))
      (then
        (drop (memory.grow (i32.const 1)))
        (i32.store (i32.const 65536) (i32.const 0x21212121))
        (call $write (i32.const 65536) (i32.const 4))))
    (if (i32.eq (i32.load8_u (i32.const 16)) (i32.const 116))
      (then unreachable))))
