; Test game: a small side-scrolling game built around the supported game's own
; code at the thirteen hook sites. It keeps the game values where the driver
; reads them and calls every hooked routine the way the game does (same entry
; registers, same RAM set up, the same tables in PRG), so that a run with the
; fast paths on and one with them off can be compared frame by frame.
;
; Frame: the main program idles in the jump-to-itself at $8057. The NMI handler
; disables further NMIs, runs the sprite DMA, some variable work (calls of the
; hooked routines whose start drifts across the end of VBlank), the status-bar
; nametable update and scroll, the controller read, the timer countdown and the
; sprite-offset shuffle, waits for the sprite-0 flag to clear and then to rise
; again, burns the delay and writes the playfield's horizontal scroll in line 31
; (the status-bar split). Then the game logic runs: player and enemies with
; block collisions, offscreen bits, two-sprite writes, the time countdown, the
; top-score compare and (while Up is held) a long burst of extra routine calls
; that can run past the frame end. After most calls of a hooked routine the
; program folds what the routine left (registers, flags, scratch bytes, the
; stack bytes it pushed) into a checksum byte in RAM (CALL), so that every
; output of the routine is still visible at the end of the frame.
;
; Controls (bits of the byte the controller read stores at $06FC): Right moves
; the player and scrolls, Left moves back, B runs, A jumps, Select (newly
; pressed) with Down loses a life, Up makes the frame heavy. A life is also lost
; when the time runs out or the player falls into a pit; the lives byte $075A
; reaching $FF ends the game (the program then freezes its values).

.setcpu "6502"
.include "hook_sites.inc"

; ---- hardware ----
PPUCTRL   = $2000
PPUMASK   = $2001
PPUSTATUS = $2002
OAMADDR   = $2003
PPUSCROLL = $2005
PPUADDR   = $2006
PPUDATA   = $2007
OAMDMA    = $4014
JOYPAD1   = $4016

; ---- the hooked routines ----
TimerLoop       = $810E   ; decrements Timers,x for x down to 0 (falls in)
Sprite0Wait     = $8150   ; polls for the sprite-0 hit, then the delay (falls in)
ShuffleLoop     = $81CF   ; adds ShuffleAmt to SprOffsets entries >= $00 (falls in)
MoveSpritesOff  = $8223   ; sprites 1..63 below the screen (subroutine)
ReadPortBits    = $8E6A   ; reads controller port $4016+x (subroutine)
DigitsCopy      = $8FA1   ; compares and copies six-digit strings (subroutine)
NibbleLookup    = $9BE1   ; block-buffer column pointer into $06/$07 (subroutine)
BlockCollision  = $E3F0   ; block at probe point y of object x (subroutine)
OffscreenBits   = $F1C0   ; offscreen bits of object x into OffscrBits,y (subroutine)
OffscreenIndex  = $F26D   ; divide-and-index step (subroutine)
TwoSpriteWrite  = $F282   ; two sprite entries at $0200+y (subroutine)

; ---- game values (read by the driver) ----
ObjXHi          = $6D     ; object x position, high byte (object 0 = player)
ObjXLo          = $86     ; object x position, low byte
ObjYHi          = $B5     ; object vertical page (1 = on screen)
ObjYLo          = $CE     ; object y position
ScreenLeftPage  = $071A
ScreenRightPage = $071B
ScreenLeftX     = $071C
ScreenRightX    = $071D
Lives           = $075A
Level           = $075C
Coins           = $075E
World           = $075F
CtrlMirror      = $0778
TopScore        = $07D7   ; six digits
Score           = $07DD   ; six digits, most significant first
Score2          = $07E3   ; second player's six digits
TimeDigits      = $07F8   ; three digits

; ---- RAM used by the hooked routines ----
JoyBits         = $06FC   ; buttons of port 0 (port 1 at $06FD)
ShuffleOffset   = $06E0
ShuffleAmt      = $06E1
SprOffsets      = $06E4
IntervalCtrl    = $077F
Timers          = $0780
TimeTimer       = Timers + 7
OffscrBits      = $03D0
BlockBuffer1    = $0500
BlockBuffer2    = $05D0

; ---- the cartridge's own variables ----
FrameCount      = $09
Rng             = $0A     ; two bytes
Tmp0            = $0C
Tmp1            = $0D
Tmp2            = $0E
Tmp3            = $0F
PlayerVY        = $10
OnGround        = $11
GameOver        = $12
Facing          = $13
Speed           = $14
ObjIdx          = $15
HeavyCount      = $16
LastCol         = $17
NoPits          = $18     ; non-zero: write_column makes no pit
EnemyDir        = $20     ; per object, 0 = left
RecA            = $30     ; the record of a routine's outputs (below)
RecX            = $31
RecY            = $32
RecSP           = $33
Checksum        = $38     ; fold of every recorded routine output
ColTiles        = $0310   ; 26 tiles of the queued nametable column
ColPending      = $0330
ColAddrHi       = $0331
ColAddrLo       = $0332
Results         = $0400   ; scratch outputs of the direct routine calls
RecTimer        = $0410   ; a, x, p after the timer loop
RecShuffle      = $0413   ; a, x, y, p after the shuffle loop
RecSprite0      = $0417   ; a, y, p after the sprite-0 wait and delay
RECORD_STACK    = $40     ; the record routine runs with its stack at $0140

; Block values in the block buffer.
BLOCK_BRICK     = $51
BLOCK_GROUND    = $54
BLOCK_COIN      = $C2

;
; Calls a subroutine and folds what it leaves behind into Checksum: p, the
; seven stack bytes below its return address (the bytes it pushed), the
; scratch bytes $00..$08 and a, x, y. Registers and flags are kept, so the
; code after the call sees them as the routine left them. The game overwrites
; most of these outputs soon after; folded, every one of them reaches the
; end of the frame.
.macro CALL target
  jsr target
  php
  sta RecA
  stx RecX
  tsx
  stx RecSP
  ldx #RECORD_STACK         ; keep the record's own return address clear of
  txs                       ; the bytes it reads
  jsr record_outputs
  ldx RecSP
  txs
  ldx RecX
  lda RecA
  plp
.endmacro

; Pads the current segment (which begins at seg_start with seg_label) with NOPs
; up to the CPU address target, so that its code falls into the next segment.
.macro PAD_TO seg_label, seg_start, target
  .res (target) - (seg_start) - (* - seg_label), $EA
.endmacro

; =====================================================================
.segment "HEADER"
  .byte "NES", $1A, 2, 1, 1, 0
  .res 8

; =====================================================================
.segment "RESET"
reset_base:
reset:
  sei
  cld
  lda #$10
  sta PPUCTRL
  ldx #$FF
  txs
  bit PPUSTATUS
@vblank:
  bit PPUSTATUS
  bpl @vblank
  jsr init_game
  bit PPUSTATUS             ; VBlank flag off: enabling the NMI requests none now
  lda #$90
  sta CtrlMirror
  sta PPUCTRL
  PAD_TO reset_base, $8000, $8057

.segment "IDLE_LOOP"
  HOOK_CODE_8057            ; idle: jmp to itself until the NMI

; =====================================================================
.segment "NMI_START"
nmi_start_base:
nmi:
  lda CtrlMirror
  and #$7F
  sta CtrlMirror
  and #$7C                  ; status bar: nametable 0, NMI off
  sta PPUCTRL
  lda #$00
  sta OAMADDR
  lda #$02
  sta OAMDMA
  jsr pre_split_work
  jsr vram_update
  lda PPUSTATUS
  lda #$00
  sta PPUSCROLL             ; status bar scroll 0, 0
  sta PPUSCROLL
  jsr strobe_read
  CALL read_joypads
  jmp timer_setup
  PAD_TO nmi_start_base, $805A, TimerLoop - 14
timer_setup:
  ldx #$14                  ; the fast timers every frame...
  dec IntervalCtrl
  bpl @all
  lda #$14
  sta IntervalCtrl
  ldx #$23                  ; ...and the slow ones every 21st frame
@all:

.segment "TIMER_LOOP"
  HOOK_CODE_810E

.segment "NMI_WAIT"
nmi_wait_base:
  sta RecTimer
  stx RecTimer+1
  php
  pla
  sta RecTimer+2
  jsr shuffle_sprites
  jmp sprite0_clear
  PAD_TO nmi_wait_base, $8119, Sprite0Wait - 7
sprite0_clear:              ; wait for the last frame's hit flag to drop
  lda PPUSTATUS
  and #$40
  bne sprite0_clear

.segment "SPRITE0_WAIT"
  HOOK_CODE_8150            ; poll for the hit, then ldy #$14 / dey / bne

.segment "NMI_SPLIT"
nmi_split_base:
  sta RecSprite0
  sty RecSprite0+1
  php
  pla
  sta RecSprite0+2
  lda ScreenLeftX           ; playfield scroll: written in line 31
  sta PPUSCROLL
  lda #$00
  sta PPUSCROLL
  lda ScreenLeftPage
  and #$01
  sta Tmp0
  lda CtrlMirror
  and #$7C
  ora Tmp0
  sta CtrlMirror
  sta PPUCTRL               ; playfield nametable, NMI still off
  jsr game_logic
  lda CtrlMirror
  ora #$80
  sta CtrlMirror
  sta PPUCTRL
  rti
  PAD_TO nmi_split_base, $815C, ShuffleLoop - 6
shuffle_sprites:            ; the shuffle with the game's own entry values
  lda #$28
  sta $00
  ldx #$0E

.segment "SHUFFLE_LOOP"
  HOOK_CODE_81CF

.segment "SHUFFLE_END"
  php
  sta RecShuffle
  stx RecShuffle+1
  sty RecShuffle+2
  pla
  sta RecShuffle+3
  ldx ShuffleOffset         ; next frame adds the next step
  inx
  cpx #$03
  bne @keep
  ldx #$00
@keep:
  stx ShuffleOffset
  rts

.segment "SPRITE_FILL"
  HOOK_CODE_8223

; =====================================================================
.segment "JOYPAD_PORTS"
read_joypads:
  lda #$01
  sta JOYPAD1
  lsr a
  tax
  sta JOYPAD1
  jsr ReadPortBits
  inx                       ; falls into the read of port 1

.segment "JOYPAD_READ"
  HOOK_CODE_8E6A

.segment "TOP_SCORE"
update_top_score:
  ldx #$05
  jsr top_score_check
  ldx #$0B
top_score_check:
  ldy #$05
  sec

.segment "DIGITS_COPY"
  HOOK_CODE_8FA1

; Block-buffer column addresses by the high nibble of the column number:
; columns $00..$0F in the first buffer, $10..$1F in the second.
.segment "NIBBLE_TABLES"
  .byte <BlockBuffer1, <BlockBuffer2
  .byte >BlockBuffer1, >BlockBuffer2

.segment "NIBBLE_LOOKUP"
  HOOK_CODE_9BE1

; Probe points of the block collision: x offsets (28) and y offsets (28).
;   0 player feet, 1 player head, 2 player right side, 3 player left side,
;   4..7 enemy feet, 8 enemy right side, 9 enemy left side, 10.. assorted.
.segment "PROBE_TABLES"
  .byte $08, $08, $0E, $01, $04, $08, $0C, $06, $0F, $00, $02, $0D, $03, $0C
  .byte $08, $00, $10, $04, $14, $04, $04, $08, $03, $0C, $02, $0D, $08, $0A
  .byte $10, $02, $08, $08, $10, $10, $10, $10, $08, $08, $04, $20, $20, $08
  .byte $18, $08, $18, $02, $20, $20, $08, $18, $08, $18, $12, $06, $14, $1C
  .byte $00, $00, $00, $00, $00, $00, $00, $00

.segment "COLLISION"
  HOOK_CODE_E3F0

.segment "OFFSCREEN"
  HOOK_CODE_F1C0            ; $F1C0..$F2C9: offscreen bits, index step, two-sprite write

; =====================================================================
.segment "CODE"

; ---- power-on set-up (called once from reset) ----
init_game:
  lda #$00
  sta PPUMASK
  tax
@clear:
  sta $00,x
  sta $0200,x
  sta $0300,x
  sta $0400,x
  sta $0500,x
  sta $0600,x
  sta $0700,x
  inx
  bne @clear
  ldx #$EF                  ; the stack page below the return address
@clear_stack:
  sta $0100,x
  dex
  bne @clear_stack
  sta $0100
  lda #$A5
  sta Rng
  lda #$3C
  sta Rng+1
  lda #$02
  sta Lives
  lda #$14
  sta IntervalCtrl
  ldx #$05                  ; top score 001000
@top:
  lda initial_top_score,x
  sta TopScore,x
  dex
  bpl @top
  ldx #$15                  ; sprite offsets and the shuffle steps
@offsets:
  lda initial_offsets,x
  sta ShuffleOffset,x
  dex
  bpl @offsets
  jsr start_level
  jsr init_ppu
  rts

; Player, enemies, screen, time and the block buffers of a fresh level.
start_level:
  lda #$28
  sta ObjXLo
  lda #$00
  sta ObjXHi
  sta ScreenLeftX
  sta ScreenLeftPage
  sta ScreenRightPage
  sta PlayerVY
  sta Facing
  lda #$FF
  sta ScreenRightX
  lda #$C0
  sta ObjYLo
  lda #$01
  sta ObjYHi
  ldx #$06
@enemies:
  lda enemy_start_lo-1,x
  sta ObjXLo,x
  lda enemy_start_hi-1,x
  sta ObjXHi,x
  lda #$A0
  sta ObjYLo,x
  lda #$01
  sta ObjYHi,x
  txa
  and #$01
  sta EnemyDir,x
  dex
  bne @enemies
  jsr reset_time
  ldx #$00                  ; all 32 columns of both buffers
@columns:
  stx Tmp3
  lda #$00                  ; no pit near the start
  cpx #$0A
  bcs @pits
  lda #$01
@pits:
  sta NoPits
  txa
  jsr write_column
  ldx Tmp3
  inx
  cpx #$20
  bne @columns
  lda #$11                  ; next column to come into view
  sta LastCol
  lda #$00
  sta ColPending
  sta NoPits
  rts

reset_time:
  lda #$00
  sta TimeDigits
  sta TimeDigits+2
  lda #$06
  sta TimeDigits+1
  lda #$08
  sta TimeTimer
  rts

init_ppu:
  lda PPUSTATUS
  lda #$3F                  ; palette
  sta PPUADDR
  lda #$00
  sta PPUADDR
  ldx #$00
@pal:
  lda palette_data,x
  sta PPUDATA
  inx
  cpx #$20
  bne @pal
  lda #$20                  ; both nametables: sky, ground rows 26..29
  sta PPUADDR
  lda #$00
  sta PPUADDR
  lda #$55
  sta Tmp0
  jsr fill_nametable
  lda #$AA
  sta Tmp0
  jsr fill_nametable
  lda #$20                  ; status-bar labels
  sta PPUADDR
  lda #$22
  sta PPUADDR
  ldx #$00
@label:
  lda status_labels,x
  sta PPUDATA
  inx
  cpx #$1C
  bne @label
  lda #$18                  ; sprite 0 at the bottom of the status bar
  sta $0200
  lda #$FF
  sta $0201
  lda #$00
  sta $0202
  lda #$58
  sta $0203
  lda #$1E
  sta PPUMASK
  rts

; Writes one nametable at the current address: 26 rows of sky, 4 rows of
; ground, then the attribute bytes Tmp0.
fill_nametable:
  ldy #$00
@rows:
  lda #$00
  cpy #26
  bcc @sky
  lda #BLOCK_GROUND
@sky:
  ldx #$20
@row:
  sta PPUDATA
  dex
  bne @row
  iny
  cpy #30
  bne @rows
  ldx #$40
  lda Tmp0
@attr:
  sta PPUDATA
  dex
  bne @attr
  rts

irq:
  rti

; ---- NMI helpers ----

; Work before the status-bar split whose length depends on the random
; generator, so that the routines called here (and the NMI code after them)
; start at drifting dots around the end of VBlank. Plain calls: the time
; before the sprite-0 wait is short.
pre_split_work:
  jsr rng_step
  lda Rng+1
  and #$3F
  tax
  inx
@busy:
  dex
  bne @busy
  lda Rng                   ; 0: the sprite fill, then the calls; 1: the calls;
  and #$03                  ; 2: nothing; 3: the calls, then the fill
  cmp #$02
  bne @fill
  rts
@fill:
  cmp #$00
  bne @calls
  jsr MoveSpritesOff
@calls:
  ldx #$00
  ldy #$00
  lda #$01
  jsr BlockCollision
  sta Results+8
  lda Rng
  jsr NibbleLookup          ; any byte: high nibbles past the tables too
  lda #$38
  sta $06
  lda Rng+1
  sta $07
  lda Rng
  and #$01
  tay
  lda #$08
  jsr OffscreenIndex
  stx Results+9
  ldy #$E0
  ldx #$00
  jsr TwoSpriteWrite
  lda Rng
  and #$03
  cmp #$03
  bne @done
  jsr MoveSpritesOff
@done:
  rts

; Status-bar digits, the queued nametable column and a palette flash.
vram_update:
  lda PPUSTATUS
  lda #$20
  sta PPUADDR
  lda #$42
  sta PPUADDR
  ldx #$00
@score:
  lda Score,x
  ora #$30
  sta PPUDATA
  inx
  cpx #$06
  bne @score
  lda #$20
  sta PPUADDR
  lda #$4C
  sta PPUADDR
  lda Coins
  sta PPUDATA
  lda World
  ora #$30
  sta PPUDATA
  lda Level
  ora #$30
  sta PPUDATA
  lda #$20
  sta PPUADDR
  lda #$5A
  sta PPUADDR
  ldx #$00
@time:
  lda TimeDigits,x
  ora #$30
  sta PPUDATA
  inx
  cpx #$03
  bne @time
  lda Lives
  sta PPUDATA
  lda ColPending
  beq @flash
  lda CtrlMirror
  and #$78
  ora #$04                  ; vertical increment
  sta PPUCTRL
  lda ColAddrHi
  sta PPUADDR
  lda ColAddrLo
  sta PPUADDR
  ldx #$00
@column:
  lda ColTiles,x
  sta PPUDATA
  inx
  cpx #26
  bne @column
  lda CtrlMirror
  and #$7C
  sta PPUCTRL
  lda #$00
  sta ColPending
@flash:
  lda FrameCount
  and #$07
  bne @done
  lda #$3F
  sta PPUADDR
  lda #$03
  sta PPUADDR
  lda FrameCount
  lsr a
  lsr a
  lsr a
  and #$03
  tax
  lda flash_colors,x
  sta PPUDATA
  lda #$00                  ; point the address back into the nametable
  sta PPUADDR
  sta PPUADDR
@done:
  rts

; Every 32nd frame the controller is also read with the strobe held (all
; reads give the first button).
strobe_read:
  lda FrameCount
  and #$1F
  cmp #$05
  bne @done
  lda #$01
  sta JOYPAD1
  ldx #$00
  CALL ReadPortBits
  lda #$00
  sta JOYPAD1
@done:
  rts

; A second read of port 0 after the game's own, its outputs folded into
; Checksum, then the buttons the game uses put back.
second_read:
  lda JoyBits
  pha
  lda $074A
  pha
  lda #$01
  sta JOYPAD1
  lsr a
  sta JOYPAD1
  tax
  CALL ReadPortBits
  lda Checksum
  eor JoyBits
  asl a
  adc #$00
  eor $074A
  sta Checksum
  pla
  sta $074A
  pla
  sta JoyBits
  rts

; 16-bit Galois shift register; returns its low byte in a.
rng_step:
  lsr Rng+1
  ror Rng
  bcc @done
  lda Rng+1
  eor #$B4
  sta Rng+1
@done:
  lda Rng
  rts

; ---- game logic (after the split) ----
game_logic:
  inc FrameCount
  jsr rng_step
  lda GameOver
  beq @run
  rts
@run:
  jsr second_read
  CALL MoveSpritesOff
  jsr player_control
  lda GameOver
  bne @done
  jsr enemies_update
  jsr offscreen_all
  jsr draw_all
  jsr time_update
  CALL update_top_score
  jsr misc_calls
  jsr heavy_work
  jsr level_check
@done:
  rts

; a = block value: C set when it is solid. A coin is collected (removed
; through the pointer the collision left in $06/$07 and $02) and is not solid.
is_solid:
  cmp #BLOCK_COIN
  bne @solid
  jsr remove_block
  inc Coins
  lda Coins
  cmp #100
  bcc @score
  lda #$00
  sta Coins
  inc Lives
@score:
  ldx #$03
  lda #$02
  jsr add_score
  ldx ObjIdx
  clc
  rts
@solid:
  cmp #$01
  rts

remove_block:
  ldy $02
  lda #$00
  sta ($06),y
  rts

; Adds a (0..9) to score digit x (5 = ones), carrying upwards.
add_score:
  clc
  adc Score,x
  cmp #10
  bcc @store
  sbc #10
  sta Score,x
  lda #$01
  dex
  bpl add_score
  rts
@store:
  sta Score,x
  rts

player_control:
  lda #$00
  sta ObjIdx
  lda JoyBits               ; Select (newly pressed) + Down: lose a life
  and #$24
  cmp #$24
  bne @speed
  jmp lose_life
@speed:
  lda #$01
  sta Speed
  lda JoyBits
  and #$40
  beq @right
  lda #$02
  sta Speed
@right:
  lda JoyBits
  and #$01
  beq @left
  lda #$00
  sta Facing
  ldx #$00
  ldy #$02
  lda #$01
  CALL BlockCollision
  jsr is_solid
  bcc :+
  jmp @vertical
:
  lda ObjXLo
  clc
  adc Speed
  sta ObjXLo
  lda ObjXHi
  adc #$00
  sta ObjXHi
  lda ObjXLo                ; scroll when past the middle of the screen
  sec
  sbc ScreenLeftX
  cmp #$70
  bcc @vertical
  lda ScreenLeftX
  clc
  adc Speed
  sta ScreenLeftX
  lda ScreenLeftPage
  adc #$00
  sta ScreenLeftPage
  lda ScreenLeftX
  clc
  adc #$FF
  sta ScreenRightX
  lda ScreenLeftPage
  adc #$00
  sta ScreenRightPage
  jsr column_check
  jmp @vertical
@left:
  lda JoyBits
  and #$02
  beq @vertical
  lda #$01
  sta Facing
  ldx #$00
  ldy #$03
  lda #$01
  CALL BlockCollision
  jsr is_solid
  bcs @vertical
  lda ObjXLo
  sec
  sbc ScreenLeftX
  cmp #$09
  bcc @vertical
  lda ObjXLo
  sec
  sbc #$01
  sta ObjXLo
  lda ObjXHi
  sbc #$00
  sta ObjXHi
@vertical:
  lda JoyBits               ; A: jump from the ground
  and #$80
  beq @gravity
  lda OnGround
  beq @gravity
  lda #$F8
  sta PlayerVY
  lda #$00
  sta OnGround
  ldx #$03                  ; every jump scores for the second player
  jsr add_score2
@gravity:
  lda ObjYLo
  clc
  adc PlayerVY
  sta ObjYLo
  lda FrameCount
  and #$01
  bne @probe
  lda PlayerVY
  bmi @faster
  cmp #$04
  bcs @probe
@faster:
  inc PlayerVY
@probe:
  lda PlayerVY
  bpl @feet
  ldx #$00                  ; moving up: the head probe
  ldy #$01
  lda #$00
  CALL BlockCollision
  beq @done
  cmp #BLOCK_BRICK
  bne @bump
  jsr remove_block
  ldx #$04
  lda #$05
  jsr add_score
@bump:
  lda #$01
  sta PlayerVY
  rts
@feet:
  ldx #$00
  ldy #$00
  lda FrameCount
  and #$01
  CALL BlockCollision
  jsr is_solid
  bcc @air
  lda ObjYLo
  clc
  adc #$10
  and #$F0
  sec
  sbc #$10
  sta ObjYLo
  lda #$00
  sta PlayerVY
  lda #$01
  sta OnGround
  rts
@air:
  lda #$00
  sta OnGround
  lda ObjYLo
  cmp #$D8
  bcc @done
  cmp #$F0
  bcs @done                 ; above the screen top (wrapped): not a pit
  jmp lose_life
@done:
  rts

; Adds 1 to digit x of the second player's score.
add_score2:
  inc Score2,x
  lda Score2,x
  cmp #10
  bcc @done
  lda #$00
  sta Score2,x
  dex
  bpl add_score2
@done:
  rts

lose_life:
  dec Lives
  lda Lives
  cmp #$FF
  bne @respawn
  lda #$01
  sta GameOver
  rts
@respawn:
  lda #$40
  sta ObjYLo
  lda #$00
  sta PlayerVY
  lda ObjXLo                ; past the pit
  clc
  adc #$18
  sta ObjXLo
  lda ObjXHi
  adc #$00
  sta ObjXHi
  jmp reset_time

; Queues the block-buffer column that comes into view at the right.
column_check:
  lda ScreenLeftX
  lsr a
  lsr a
  lsr a
  lsr a
  sta Tmp0
  lda ScreenLeftPage
  and #$01
  asl a
  asl a
  asl a
  asl a
  ora Tmp0
  clc
  adc #$11
  and #$1F
  cmp LastCol
  beq @done
  sta LastCol
  jsr write_column
@done:
  rts

; Fills block-buffer column a (0..$1F) with new blocks and queues its tiles.
write_column:
  sta Tmp1
  CALL NibbleLookup          ; pointer to the column in $06/$07
  jsr rng_step
  sta Tmp2
  ldy #$00
@rows:
  lda #$00
  cpy #$B0
  bcc @air
  lda Tmp2                  ; ground rows, one column in 32 a pit
  and #$1F
  ora NoPits
  beq @store
  lda #BLOCK_GROUND
  bne @store
@air:
  cpy #$70
  bne @wall
  lda Tmp2                  ; row 7: bricks and coins
  and #$30
  beq @store
  cmp #$30
  beq @coin
  cmp #$10
  bne @empty
  lda #BLOCK_BRICK
  bne @store
@coin:
  lda #BLOCK_COIN
  bne @store
@wall:
  cpy #$90                  ; rows 9, 10: a low wall in one column of eight
  bcc @empty
  lda Tmp2
  and #$C4
  cmp #$C4
  bne @empty
  lda #BLOCK_GROUND
  bne @store
@empty:
  lda #$00
@store:
  sta ($06),y
  tya
  clc
  adc #$10
  tay
  cpy #$D0
  bne @rows
  ; the tiles: two rows per block, from nametable row 4 (top row of the buffer: y $20)
  ldy #$00
  ldx #$00
@tiles:
  lda ($06),y
  sta ColTiles,x
  sta ColTiles+1,x
  tya
  clc
  adc #$10
  tay
  inx
  inx
  cpx #26
  bne @tiles
  lda Tmp1                  ; nametable by bit 4, tile column (col AND 15) x 2
  and #$10
  lsr a
  lsr a
  ora #$20
  sta ColAddrHi
  lda Tmp1
  and #$0F
  asl a
  ora #$80
  sta ColAddrLo
  lda #$01
  sta ColPending
  rts

; Enemies 1..5 walk and fall; object 6 flies across vertical pages.
enemies_update:
  ldx #$01
@loop:
  stx ObjIdx
  lda EnemyDir,x
  bne @walk_right
  lda ObjXLo,x
  sec
  sbc #$01
  sta ObjXLo,x
  lda ObjXHi,x
  sbc #$00
  sta ObjXHi,x
  jmp @fall
@walk_right:
  lda ObjXLo,x
  clc
  adc #$01
  sta ObjXLo,x
  lda ObjXHi,x
  adc #$00
  sta ObjXHi,x
@fall:
  txa                       ; feet probe 4..7, entry a alternating
  and #$03
  clc
  adc #$04
  tay
  txa
  and #$01
  CALL BlockCollision
  ldx ObjIdx
  cmp #$01
  bcc @airborne
  cmp #BLOCK_COIN
  beq @airborne
  lda ObjYLo,x
  clc
  adc #$10
  and #$F0
  sec
  sbc #$10
  sta ObjYLo,x
  jmp @side
@airborne:
  lda ObjYLo,x
  clc
  adc #$02
  sta ObjYLo,x
  cmp #$E8
  bcc @side
  jsr respawn_enemy
  jmp @next
@side:
  lda EnemyDir,x            ; side probe 8 (right) or 9 (left)
  eor #$01
  clc
  adc #$08
  tay
  lda #$01
  CALL BlockCollision
  ldx ObjIdx
  cmp #$01
  bcc @behind
  cmp #BLOCK_COIN
  beq @behind
  lda EnemyDir,x
  eor #$01
  sta EnemyDir,x
@behind:
  lda ScreenLeftX           ; far behind the screen: respawn ahead
  sec
  sbc ObjXLo,x
  lda ScreenLeftPage
  sbc ObjXHi,x
  bmi @next
  beq @next
  jsr respawn_enemy
@next:
  ldx ObjIdx
  inx
  cpx #$06
  beq @flyer
  jmp @loop
@flyer:                     ; the flyer: vertical page cycles 0, 1, 2, 1 every 32 frames
  lda FrameCount
  lsr a
  lsr a
  lsr a
  lsr a
  lsr a
  and #$03
  tax
  lda flyer_pages,x
  sta ObjYHi+6
  lda FrameCount
  asl a
  adc FrameCount
  sta ObjYLo+6
  lda ScreenLeftX
  clc
  adc Rng
  sta ObjXLo+6
  lda ScreenLeftPage
  adc #$00
  sta ObjXHi+6
  rts

respawn_enemy:
  jsr rng_step
  lsr a
  adc ScreenRightX
  sta ObjXLo,x
  lda ScreenRightPage
  adc #$00
  sta ObjXHi,x
  lda #$60
  sta ObjYLo,x
  lda #$01
  sta ObjYHi,x
  rts

; Offscreen bits of objects 0..6 into OffscrBits.
offscreen_all:
  ldx #$00
@loop:
  stx $08
  txa
  tay
  CALL OffscreenBits
  inx
  cpx #$07
  bne @loop
  rts

; Player and enemies as two rows of two sprites each.
draw_all:
  lda ObjXLo
  sec
  sbc ScreenLeftX
  sta $05
  lda ObjYLo
  sta $02
  lda #$01
  sta $00
  lda #$02
  sta $01
  lda Facing
  asl a
  sta $03
  lda #$00
  sta $04
  ldy #$10
  ldx #$00
  CALL TwoSpriteWrite
  lda #$03
  sta $00
  lda #$04
  sta $01
  CALL TwoSpriteWrite
  ldx #$01
@enemy:
  stx ObjIdx
  lda OffscrBits,x
  and #$0F
  cmp #$0F
  beq @next
  lda ObjXLo,x
  sec
  sbc ScreenLeftX
  sta $05
  lda ObjYLo,x
  sta $02
  lda #$10
  sta $00
  lda #$11
  sta $01
  lda EnemyDir,x
  asl a
  sta $03
  lda #$01
  sta $04
  lda SprOffsets,x
  tay
  CALL TwoSpriteWrite
  lda #$12
  sta $00
  lda #$13
  sta $01
  CALL TwoSpriteWrite
@next:
  ldx ObjIdx
  inx
  cpx #$07
  bne @enemy
  lda #$18                  ; sprite 0 back in place
  sta $0200
  lda #$FF
  sta $0201
  lda #$00
  sta $0202
  lda #$58
  sta $0203
  rts

; The time digits count down every eighth frame; at 000 a life is lost.
time_update:
  lda TimeTimer
  bne @done
  lda #$08
  sta TimeTimer
  ldx #$02
@digit:
  dec TimeDigits,x
  bpl @check
  lda #$09
  sta TimeDigits,x
  dex
  bpl @digit
@check:
  lda TimeDigits
  ora TimeDigits+1
  ora TimeDigits+2
  bne @done
  jsr lose_life
@done:
  rts

; Direct calls of the short routines and unusual entry values.
misc_calls:
  lda ObjXLo                ; the player's block-buffer column
  lsr a
  lsr a
  lsr a
  lsr a
  sta Tmp0
  lda ObjXHi
  and #$01
  asl a
  asl a
  asl a
  asl a
  ora Tmp0
  CALL NibbleLookup
  ldy #$A0
  lda ($06),y
  sta Results
  lda ObjXLo                ; the player's screen column through the index step
  sec
  sbc ScreenLeftX
  sta $07
  lda #$38
  sta $06
  lda FrameCount
  and #$01
  tay
  lda #$08
  CALL OffscreenIndex
  stx Results+1
  jsr rng_step              ; the index step on random values
  sta $07
  lda Rng+1
  and #$3F
  sta $06
  lda Rng+1
  lsr a
  lsr a
  and #$03
  tay
  lda #$04
  CALL OffscreenIndex
  stx Results+2
  jsr rng_step              ; a collision probe with any object slot and probe
  and #$3F
  tax
  lda Rng+1
  and #$5F
  tay
  lda Rng+1
  and #$01
  CALL BlockCollision
  sta Results+3
  lda FrameCount
  and #$0F
  bne @shuffle
  ldy #$FC                  ; the second entry runs into $0300
  ldx #$00
  CALL TwoSpriteWrite
@shuffle:
  jsr digits_variants
  lda FrameCount
  and #$07
  bne @done
  lda #$28                  ; the shuffle over a longer stretch of the table
  sta $00
  lda Rng
  and #$07
  clc
  adc #$0E
  tax
  CALL ShuffleLoop
@done:
  rts

; While Up is held: a burst of 4..19 rounds of routine calls, long enough to
; run past the frame end on most such frames.
heavy_work:
  lda JoyBits
  and #$08
  bne :+
  jmp @done
:
  jsr rng_step
  and #$0F
  clc
  adc #$04
  sta HeavyCount
@round:
  lda HeavyCount
  and #$07
  sta ObjIdx
  tax
  stx $08
  lda HeavyCount
  and #$1B
  tay
  lda HeavyCount
  and #$01
  CALL BlockCollision
  sta Results+4
  ldx ObjIdx
  ldy ObjIdx
  CALL OffscreenBits
  lda HeavyCount
  CALL NibbleLookup
  lda HeavyCount
  sta $07
  lda #$20
  sta $06
  ldy #$00
  lda #$04
  CALL OffscreenIndex
  stx Results+5
  lda HeavyCount
  asl a
  asl a
  asl a
  ora #$80
  tay
  ldx #$00
  CALL TwoSpriteWrite
  CALL update_top_score
  dec HeavyCount
  beq :+
  jmp @round
:
@done:
  rts

; Far enough right: the next level (four per world).
level_check:
  lda ObjXHi
  cmp #$04
  bcc @done
  inc Level
  lda Level
  cmp #$04
  bcc @start
  lda #$00
  sta Level
  inc World
@start:
  jsr start_level
@done:
  rts

;
; =====================================================================
.segment "CODE_HIGH"

; The fold of CALL: Checksum = (Checksum rotated left by one) XOR the next
; byte, over p, the stack bytes $0100+S-2 down to $0100+S-8 (S: the stack
; pointer after the routine's return), $00..$08 and a, x, y. Uses a and x.
record_outputs:
  ldx RecSP                 ; S - 1
  lda Checksum
  asl a
  adc #$00
  eor $0101, x              ; p, pushed at $0100+S
  .repeat 7, k
    asl a
    adc #$00
    eor $00FF - k, x        ; $0100+S-2-k
  .endrepeat
  .repeat 9, k
    asl a
    adc #$00
    eor $00 + k
  .endrepeat
  asl a
  adc #$00
  eor RecA
  asl a
  adc #$00
  eor RecX
  sty RecY
  asl a
  adc #$00
  eor RecY
  sta Checksum
  rts

; The compare-and-copy on other strings than the scores: any x, y up to $1F
; (and $80, the longest run, every 16th frame), the incoming carry random.
; The copy can only land in the top score.
digits_variants:
  jsr rng_step
  and #$3F
  tax
  lda Rng+1
  and #$1F
  tay
  lda FrameCount
  and #$0F
  cmp #$03
  bne @carry
  ldy #$80
@carry:
  lda Rng+1
  lsr a
  CALL DigitsCopy
  rts

; =====================================================================
.segment "RODATA"
initial_top_score:
  .byte 0, 0, 1, 0, 0, 0
; ShuffleOffset, the three steps, then 18 sprite offsets.
initial_offsets:
  .byte $00, $08, $30, $70
  .byte $20, $28, $38, $48, $58, $68, $78, $88, $98, $A8, $B8, $C8, $D8, $E8, $F0
  .byte $30, $50, $70
enemy_start_lo:
  .byte $70, $B0, $F0, $40, $A0, $60
enemy_start_hi:
  .byte $00, $00, $00, $01, $01, $00
flyer_pages:
  .byte $00, $01, $02, $01
flash_colors:
  .byte $27, $17, $07, $17
palette_data:
  .byte $22, $29, $1A, $0F, $22, $36, $17, $0F, $22, $30, $21, $0F, $22, $27, $17, $0F
  .byte $22, $16, $27, $18, $22, $1A, $30, $27, $22, $16, $30, $27, $22, $0F, $36, $17
status_labels:
  .byte $1C, $0A, $1B, $12, $18, $00, $00, $00, $00, $00, $00, $00, $00, $00
  .byte $20, $18, $1B, $15, $0D, $00, $00, $1D, $12, $16, $0E, $00, $00, $00

.segment "VECTORS"
  .word nmi, reset, irq

; Pattern tables: tile 0 blank, every other tile a pattern of its number.
.segment "CHARS"
  .res 16, $00
  .repeat 511, t
    .repeat 8, r
      .byte <(((t + 1) * 37) ^ (r * 29) ^ ((t + 1) >> 1))
    .endrepeat
    .repeat 8, r
      .byte <(((t + 1) * 53) + (r * 17))
    .endrepeat
  .endrepeat
