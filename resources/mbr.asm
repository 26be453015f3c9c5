; Master boot record loader.
;
; The BIOS loads sector 0 at 0000:7C00 and jumps to it with the boot drive
; in DL.  The loader moves itself to 0000:0600, finds the active entry of
; the partition table, reads that partition's first sector to 0000:7C00
; (with the BIOS's LBA extensions when present, else with the entry's CHS
; address), checks its 55 AA signature and jumps to it with DL the boot
; drive and DS:SI pointing at the partition entry, as boot sectors expect.
;
; The image is the first 440 bytes of sector 0: the disk signature and the
; partition table that follow belong to the map.
;
; Assembling with -DLOADER_VARIANT_B gives the second loader the map
; recognises (same code, its own messages).

bits 16
org 0x0600

RELOC      equ 0x0600
LOAD       equ 0x7C00
TABLE      equ RELOC + 446
ENTRY_SIZE equ 16

start:
    cli
    xor ax, ax
    mov ss, ax
    mov sp, LOAD
    mov ds, ax
    mov es, ax
    sti
    cld
    mov si, LOAD
    mov di, RELOC
    mov cx, 256
    rep movsw
    jmp 0:relocated

relocated:
    mov [drive], dl
    mov si, TABLE
    mov cx, 4
.find:
    cmp byte [si], 0x80
    je .found
    add si, ENTRY_SIZE
    loop .find
    mov si, msg_no_active
    jmp fail

.found:
    mov [entry], si
    ; LBA extensions present?
    mov ah, 0x41
    mov bx, 0x55AA
    mov dl, [drive]
    int 0x13
    jc .chs
    cmp bx, 0xAA55
    jne .chs
    test cl, 1
    jz .chs
    mov si, [entry]
    mov eax, [si + 8]
    mov [dap_lba], eax
    mov si, dap
    mov ah, 0x42
    mov dl, [drive]
    int 0x13
    jnc .loaded

.chs:
    mov si, [entry]
    mov dh, [si + 1]
    mov cx, [si + 2]
    mov bx, LOAD
    mov ax, 0x0201
    mov dl, [drive]
    int 0x13
    jnc .loaded
    mov si, msg_read_error
    jmp fail

.loaded:
    cmp word [LOAD + 510], 0xAA55
    je .boot
    mov si, msg_no_system
    jmp fail
.boot:
    mov si, [entry]
    mov dl, [drive]
    jmp 0:LOAD

; Prints the zero-terminated text at DS:SI and stops.
fail:
    lodsb
    test al, al
    jz .halt
    mov ah, 0x0E
    mov bx, 0x0007
    int 0x10
    jmp fail
.halt:
    hlt
    jmp .halt

dap:
    db 0x10, 0
    dw 1
    dw LOAD, 0
dap_lba:
    dd 0, 0

drive: db 0
entry: dw 0

%ifdef LOADER_VARIANT_B
msg_no_active:  db "No bootable partition.", 13, 10, 0
msg_read_error: db "Disk read error.", 13, 10, 0
msg_no_system:  db "Partition has no boot sector.", 13, 10, 0
%else
msg_no_active:  db "No active partition", 13, 10, 0
msg_read_error: db "Error reading partition", 13, 10, 0
msg_no_system:  db "Missing operating system", 13, 10, 0
%endif

%if ($ - $$) > 440
%error "boot loader longer than 440 bytes"
%endif
    times 440 - ($ - $$) db 0
