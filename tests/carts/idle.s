; Smallest cartridge: turns on the NMI and waits in a loop; the NMI handler
; counts frames in $00.
.segment "HEADER"
  .byte "NES", $1A, 2, 1, 1, 0
  .res 8
.segment "CODE"
reset:
  sei
  ldx #$FF
  txs
  lda #0
  sta $00
  lda #$80
  sta $2000
loop:
  jmp loop
nmi:
  inc $00
  rti
irq:
  rti
.segment "VECTORS"
  .word nmi, reset, irq
