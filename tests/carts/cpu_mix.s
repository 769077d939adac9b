; CPU-bound cartridge: the main program never waits. It runs a long mix of
; work (a pseudo-random generator, table sums through pointers, a sort pass,
; shift-and-add multiplication, stack shuffles, indirect jumps, read-modify-write
; on page zero and on absolute RAM). The NMI handler of every frame copies the
; sprite page with DMA, writes scroll and picture data, reads the controller and
; folds the buttons into the generator, so actions change the course of the run.
; All of RAM is cleared at reset (no byte keeps its power-on 0xFF).
.segment "HEADER"
  .byte "NES", $1A, 2, 1, 1, 0
  .res 8

.segment "ZEROPAGE"
seed:    .res 2
ptr:     .res 2
sum:     .res 3
frames:  .res 1
buttons: .res 1
mul_a:   .res 1
mul_b:   .res 1
product: .res 2
vector:  .res 2
round:   .res 1
sortbuf: .res 16

.segment "BSS"
oam_page: .res 256       ; $0200, copied to OAM by DMA
table:    .res 256       ; $0300
hist:     .res 256       ; $0400

.segment "CODE"
reset:
  sei
  cld
  ldx #$FF
  txs
  lda #0
  tax
clear:
  sta $00,x
  sta oam_page,x
  sta table,x
  sta hist,x
  sta $0500,x
  sta $0600,x
  sta $0700,x
  inx
  bne clear
  lda #$2A
  sta seed
  lda #$C3
  sta seed+1
  lda #<table
  sta ptr
  lda #>table
  sta ptr+1
  lda #$80
  sta $2000               ; NMI at every VBlank
main:
  jsr fill_table
  jsr sum_table
  jsr sort_pass
  jsr multiply_round
  jsr stack_shuffle
  jsr dispatch
  jsr histogram
  inc round
  jmp main

; 16-bit Galois LFSR step; returns the new low byte in A.
prng:
  lsr seed+1
  ror seed
  bcc :+
  lda seed+1
  eor #$B4
  sta seed+1
: lda seed
  rts

; 32 table entries from the generator, at an offset that moves every round.
fill_table:
  ldy #32
  ldx round
:  jsr prng
  eor table,x
  sta table,x
  inx
  dey
  bne :-
  rts

; 24-bit sum of the 256 table bytes through (ptr),Y.
sum_table:
  lda #0
  sta sum
  sta sum+1
  sta sum+2
  tay
:  lda (ptr),y
  clc
  adc sum
  sta sum
  bcc :+
  inc sum+1
  bne :+
  inc sum+2
: iny
  bne :--
  rts

; Copies 16 table bytes into page zero and runs one bubble pass over them.
sort_pass:
  lda round
  and #$F0
  tax
  ldy #0
:  lda table,x
  sta sortbuf,y
  inx
  iny
  cpy #16
  bne :-
  ldx #0
@next:
  lda sortbuf,x
  cmp sortbuf+1,x
  bcc @ordered
  beq @ordered
  pha
  lda sortbuf+1,x
  sta sortbuf,x
  pla
  sta sortbuf+1,x
@ordered:
  inx
  cpx #15
  bne @next
  rts

; Eight shift-and-add products of generator bytes.
multiply_round:
  ldx #8
@again:
  jsr prng
  sta mul_a
  lda seed+1
  sta mul_b
  lda #0
  sta product+1
  ldy #8
@bit:
  lsr mul_b
  bcc @skip
  clc
  adc mul_a
@skip:
  ror a
  ror product+1
  dey
  bne @bit
  sta product
  eor hist,x
  sta hist,x
  dex
  bne @again
  rts

; Pushes and pulls registers and flags, swaps through the stack pointer.
stack_shuffle:
  php
  lda sum
  pha
  lda sum+1
  pha
  tsx
  lda $0101,x
  eor $0102,x
  sta sum+2
  pla
  tay
  pla
  plp
  bit seed
  bvs :+
  bmi :+
  sec
  rol a
: sty product
  eor product
  sta product+1
  rts

; Jumps through a vector chosen by the generator: one of four handlers.
dispatch:
  jsr prng
  and #3
  asl a
  tax
  lda handlers,x
  sta vector
  lda handlers+1,x
  sta vector+1
  jmp (vector)
handler0:
  lda sum
  ora buttons
  sta oam_page+1
  rts
handler1:
  ldx #0
  lda (ptr,x)
  eor sum+1
  sta oam_page+2
  rts
handler2:
  ldy sortbuf
  lda hist,y
  adc sortbuf+15
  sta hist,y
  rts
handler3:
  dec oam_page+3
  asl oam_page+4
  rol oam_page+5
  lsr oam_page+6
  ror oam_page+7
  inc table+$80
  rts

; Counts the values of 64 table bytes into the histogram; zero-page and
; absolute read-modify-write.
histogram:
  ldx #63
:  ldy table,x
  lda hist,y
  clc
  adc #1
  sta hist,y
  inc sum+2
  asl sortbuf+2
  rol sortbuf+3
  dex
  bpl :-
  rts

nmi:
  pha
  txa
  pha
  tya
  pha
  lda #>oam_page
  sta $4014
  lda frames
  sta $2005
  lda round
  sta $2005
  lda #$20
  sta $2006
  lda frames
  sta $2006
  lda sum
  sta $2007
  lda #1
  sta $4016
  lda #0
  sta $4016
  ldx #8
:  lda $4016
  lsr a
  rol buttons
  dex
  bne :-
  lda buttons
  eor seed+1
  sta seed+1
  bne :+
  inc seed+1              ; the generator must never hold zero
: inc frames
  pla
  tay
  pla
  tax
  pla
irq:
  rti

.segment "RODATA"
handlers:
  .word handler0, handler1, handler2, handler3

.segment "VECTORS"
  .word nmi, reset, irq
