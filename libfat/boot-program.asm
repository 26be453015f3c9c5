; The boot program of volumes the format creates: 83 bytes placed at offset
; 90 of the boot sector, reached by the jump at offset 0.  It says the disk
; cannot start a system, waits for a key and hands back to the BIOS, which
; tries the next boot device.  It finds its text relative to its own
; position, so it runs wherever the BIOS has loaded the sector.
bits 16
start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, 0x7C00              ; the stack grows down below the sector
        sti
        call    .here
.here:
        pop     si                      ; si = address of .here in our segment
        add     si, message - .here
        push    cs
        pop     ds
.print:
        lodsb
        test    al, al
        jz      .wait
        mov     ah, 0x0E                ; teletype output
        mov     bx, 0x0007
        int     0x10
        jmp     short .print
.wait:
        xor     ah, ah                  ; wait for a key
        int     0x16
        int     0x19                    ; start the bootstrap again
message:
        db      13, 10, "Non-system disk", 13, 10, "Press any key to reboot", 13, 10, 0
%if ($ - $$) > 83
%error "boot program longer than 83 bytes"
%endif
        times   83 - ($ - $$) db 0
