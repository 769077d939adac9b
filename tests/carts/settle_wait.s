; Settling-frame cartridge: the game's sprite-0 wait ($8150..$815B, hook sites
; 1 and 2, the only sites that match) entered straight from power-on with the
; NMI on and the PPU's address latch half written.
;
; Through the hook sites, the wait skips its poll passes up to the VBlank event
; without their status reads, so the latch is still half written when the NMI
; handler writes its VRAM address: the handler's byte lands at $2320 and the
; latch is left half written. Interpreted, the first poll resets the latch and
; the byte lands at $20C0. The NMI also interrupts the interpreted poll at
; another instruction, so the stack bytes differ as well. Either way the wait
; ends at the sprite-0 hit and the program idles (outside the hook sites) with
; the NMI off, so the difference made in the power-on frame stays.

.setcpu "6502"
.include "hook_sites.inc"

PPUCTRL = $2000
PPUADDR = $2006
PPUDATA = $2007
LIVES   = $075A                 ; the driver's lives byte: $FF would end the episode

.segment "HEADER"
  .byte "NES", $1A, 2, 1, 1, 0
  .res 8

.segment "CODE"
code_base:
reset:
  sei
  ldx #$FF
  txs
  lda #$02
  sta LIVES
  lda #$80
  sta PPUCTRL                   ; NMI on; VBlank is not set yet, so none now
  lda #$23
  sta PPUADDR                   ; the first half of an address only
  jmp sprite0_wait

nmi:
  lda #$00
  sta PPUCTRL                   ; no further NMI
  lda #$20
  sta PPUADDR
  lda #$C0
  sta PPUADDR
  lda #$5A
  sta PPUDATA
  rti

irq:
  rti

  .res $0150 - (* - code_base), $EA
sprite0_wait:
  HOOK_CODE_8150                ; poll for the sprite-0 hit, then the delay
idle:
  jmp idle

.assert sprite0_wait = $8150, error, "the sprite-0 wait must sit at its hook site"

.segment "VECTORS"
  .word nmi, reset, irq
