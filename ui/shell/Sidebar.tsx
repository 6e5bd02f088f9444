// The left column of the frame: new chat, search, Home and Models, the
// chat history by age, the sync line, and the memory and network status
// at its foot. It keeps only passing display state (which row is being
// renamed or named); the frame carries out what its buttons ask.

import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import { hashOf } from '../chat/text'
import type { Conversation } from '../chat/types'
import type { AccountRecord } from './account'
import type { AppView } from './AppShell'
import { BouncingDots } from './BouncingDots'
import { ChatIcon, CloudIcon, LayersIcon, PencilIcon, PinIcon, PlusIcon, SearchIcon, SidebarIcon, SparkleIcon, TrashIcon } from './icons'
import { useNetwork } from './NetworkProvider'
import { shortcutKeys } from './platform'
import { consumeEscape, useDismiss } from './popover'
import { historyRows, shownTitle, syncLine, type HistoryRow, type LoadedModels } from './sidebarModel'
import { MemoryWidget, NetworkWidget } from './StatusWidgets'

/** How long a naming note stands in place of a row's title. */
export const NAMING_NOTE_MS = 2800

export interface SidebarProps {
  view: AppView
  collapsed: boolean
  conversations: Conversation[]
  activeId: string | null
  account: Pick<AccountRecord, 'syncEnabled' | 'lastSyncedAt'>
  generatingId: string | null
  loaded: LoadedModels
  onNewChat: () => void
  onSearch: () => void
  onSelect: (id: string) => void
  onDelete: (id: string) => void
  onRename: (id: string, text: string) => void
  onTogglePin: (id: string) => void
  onNavigate: (view: AppView) => void
  onOpenPrivacy: () => void
  onCollapse: () => void
  /** Given only while a text model is active and the engine's port is known. */
  onRenameWithAi?: (id: string) => Promise<string | null>
}

export const Sidebar = memo(function Sidebar(props: SidebarProps) {
  if (props.collapsed) return <aside className="sidebar" aria-hidden="true" />
  return <OpenSidebar {...props} />
})

function OpenSidebar({
  view,
  conversations,
  activeId,
  account,
  generatingId,
  loaded,
  onNewChat,
  onSearch,
  onSelect,
  onDelete,
  onRename,
  onTogglePin,
  onNavigate,
  onOpenPrivacy,
  onCollapse,
  onRenameWithAi,
}: SidebarProps) {
  const { active } = useNetwork()
  const [editing, setEditing] = useState<string | null>(null)
  const [naming, setNaming] = useState<string | null>(null)
  const [note, setNote] = useState<{ id: string; note: string } | null>(null)
  const noteTimer = useRef<ReturnType<typeof setTimeout> | null>(null)

  const clearNote = () => {
    if (noteTimer.current !== null) clearTimeout(noteTimer.current)
    noteTimer.current = null
    setNote(null)
  }
  useEffect(() => () => void (noteTimer.current !== null && clearTimeout(noteTimer.current)), [])

  const nameWithAi = async (id: string) => {
    if (!onRenameWithAi) return
    clearNote()
    setNaming(id)
    let answer: string | null
    try {
      answer = await onRenameWithAi(id)
    } catch {
      answer = 'No name to suggest'
    }
    if (answer !== null) {
      // A newer note restarts the time.
      if (noteTimer.current !== null) clearTimeout(noteTimer.current)
      setNote({ id, note: answer })
      noteTimer.current = setTimeout(() => {
        noteTimer.current = null
        setNote(null)
      }, NAMING_NOTE_MS)
    }
    setNaming((current) => (current === id ? null : current))
  }

  // The rows' handlers stay the same from one drawing to the next, so a
  // row is drawn again only when what it shows changes.
  const nameNow = useRef(nameWithAi)
  nameNow.current = nameWithAi
  const nameRow = useCallback((id: string) => void nameNow.current(id), [])
  const renameRow = useCallback(
    (id: string, text: string) => {
      setEditing(null)
      onRename(id, text)
    },
    [onRename],
  )
  const cancelRename = useCallback(() => setEditing(null), [])

  // A new list of conversations comes only when a row changes (or the day does).
  const rows = useMemo(() => historyRows(conversations), [conversations])
  const blocks = useMemo(() => historyBlocks(rows), [rows])
  // What marks one row goes only to its block: the others are not drawn again.
  const only = (id: string | null, block: number) => (id !== null && blocks.blockOf.get(id) === block ? id : null)
  const syncing = active.includes('sync')

  return (
    <aside className="sidebar">
      <div className="sidebar-top" data-drag-region="true">
        <button
          type="button"
          className="icon-btn collapse"
          aria-label="Hide sidebar"
          title={`Hide sidebar (${shortcutKeys('B').join('+')})`}
          onClick={onCollapse}
        >
          <SidebarIcon size={16} />
        </button>
      </div>
      <button type="button" className="new-chat" onClick={onNewChat}>
        <span className="nav-item-label">
          <PlusIcon size={15} />
          New chat
        </span>
        <span className="kbd">{shortcutKeys('N').join(' ')}</span>
      </button>
      <nav className="nav">
        <NavButton icon={<SearchIcon size={15} />} label="Search chats" active={false} kbd={shortcutKeys('F')} onClick={onSearch} />
        <NavButton icon={<ChatIcon size={15} />} label="Home" active={view === 'home'} onClick={() => onNavigate('home')} />
        <NavButton
          icon={<LayersIcon size={15} />}
          label="Models"
          active={view === 'models'}
          kbd={shortcutKeys('K')}
          onClick={() => onNavigate('models')}
        />
      </nav>
      <div className="sidebar-sep" />
      <div className="history-head">Chat history</div>
      <div className="sync-line" data-syncing={syncing ? 'true' : 'false'}>
        <span className="sync-dot" data-on={account.syncEnabled ? 'true' : 'false'} />
        {syncLine(account)}
      </div>
      <div className="history">
        {rows.length === 0 && (
          <div className="history-empty">
            <CloudIcon size={22} />
            No conversations yet
          </div>
        )}
        {blocks.list.map((block, i) => (
          <HistoryBlock
            key={block.key}
            rows={block.rows}
            activeId={view === 'chat' ? only(activeId, i) : null}
            editing={only(editing, i)}
            naming={only(naming, i)}
            note={note !== null && only(note.id, i) !== null ? note : null}
            generatingId={only(generatingId, i)}
            onSelect={onSelect}
            onStartRename={setEditing}
            onRename={renameRow}
            onCancelRename={cancelRename}
            onNameWithAi={onRenameWithAi ? nameRow : undefined}
            onTogglePin={onTogglePin}
            onDelete={onDelete}
          />
        ))}
      </div>
      <MemoryWidget loaded={loaded} />
      <NetworkWidget onOpenLog={onOpenPrivacy} />
    </aside>
  )
}

/**
 * A group of thousands (a busy month) is cut into blocks of about this many
 * rows: a row coming or going then lays out the block it is in and those
 * in view, not the whole group. A block starts at each row whose id hashes
 * to a multiple of it, so a row deleted or added leaves the other blocks'
 * rows where they are (cut by position, every block after it would shift).
 */
export const BLOCK_ROWS = 64

/** The rows by group heading, cut into blocks, and which block each conversation is in. */
function historyBlocks(rows: HistoryRow[]): { list: Array<{ key: string; rows: HistoryRow[] }>; blockOf: Map<string, number> } {
  const list: Array<{ key: string; rows: HistoryRow[] }> = []
  const blockOf = new Map<string, number>()
  const keys = new Set<string>()
  let group = ''
  for (const row of rows) {
    const id = row.conversation.id
    if (row.heading !== null || list.length === 0) {
      group = row.heading ?? ''
      while (keys.has(group)) group += '\u0000'
      keys.add(group)
      list.push({ key: group, rows: [] })
    } else if (hashOf(id) % BLOCK_ROWS === 0) {
      list.push({ key: `${group}\u0001${id}`, rows: [] })
    }
    list[list.length - 1].rows.push(row)
    blockOf.set(id, list.length - 1)
  }
  return { list, blockOf }
}

/** What a row's buttons ask for. */
interface RowActions {
  onSelect: (id: string) => void
  onStartRename: (id: string) => void
  onRename: (id: string, text: string) => void
  onCancelRename: () => void
  onNameWithAi?: (id: string) => void
  onTogglePin: (id: string) => void
  onDelete: (id: string) => void
}

interface HistoryBlockProps extends RowActions {
  rows: HistoryRow[]
  /** Each of these only when it names a row of this block. */
  activeId: string | null
  editing: string | null
  naming: string | null
  note: { id: string; note: string } | null
  generatingId: string | null
}

/** About a history row's height and a group heading's, in pixels. */
const ROW_HEIGHT = 33
const HEADING_HEIGHT = 37

/**
 * One block of rows: a group, or a part of a long one. A long history is
 * thousands of rows, mostly in the older groups: a row coming, a reply
 * starting or a rename walks only the rows of the block it happens in.
 */
const HistoryBlock = memo(function HistoryBlock({ rows, activeId, editing, naming, note, generatingId, ...actions }: HistoryBlockProps) {
  // A box of its own: a row coming or going at the top moves the blocks
  // below as whole boxes, and a block out of view is not laid out or
  // painted at all. Its height until first drawn is guessed from its rows,
  // on the box alone: an inherited value there would restyle every row.
  return (
    <div
      className="history-block"
      style={{ containIntrinsicSize: `auto ${rows.length * ROW_HEIGHT + (rows[0].heading !== null ? HEADING_HEIGHT : 0)}px` }}
    >
      {rows.map(({ conversation: c, heading }) => (
        <HistoryEntry
          key={c.id}
          heading={heading}
          conversation={c}
          active={c.id === activeId}
          editing={editing === c.id}
          naming={naming === c.id}
          note={note?.id === c.id ? note.note : null}
          generating={generatingId === c.id}
          {...actions}
        />
      ))}
    </div>
  )
}, sameBlock)

function sameBlock(a: HistoryBlockProps, b: HistoryBlockProps): boolean {
  for (const key of Object.keys(b) as Array<keyof HistoryBlockProps>) {
    if (key !== 'rows' && a[key] !== b[key]) return false
  }
  if (a.rows.length !== b.rows.length || Object.keys(a).length !== Object.keys(b).length) return false
  return a.rows.every((row, i) => row.conversation === b.rows[i].conversation && row.heading === b.rows[i].heading)
}

interface HistoryEntryProps extends RowActions {
  heading: string | null
  conversation: Conversation
  active: boolean
  editing: boolean
  naming: boolean
  note: string | null
  generating: boolean
}

const HistoryEntry = memo(function HistoryEntry({
  heading,
  conversation: c,
  active,
  editing,
  naming,
  note,
  generating,
  onSelect,
  onStartRename,
  onRename,
  onCancelRename,
  onNameWithAi,
  onTogglePin,
  onDelete,
}: HistoryEntryProps) {
  const title = shownTitle(c.title)
  const quiet = naming || note !== null
  return (
    <>
      {heading !== null && <div className="history-group">{heading}</div>}
      {editing ? (
        <RenameField initial={c.title} onCommit={(text) => onRename(c.id, text)} onCancel={onCancelRename} />
      ) : (
        <div className="history-row" data-active={active ? 'true' : 'false'}>
          <button
            type="button"
            className="history-item"
            title={c.title}
            onClick={() => onSelect(c.id)}
            onDoubleClick={() => onStartRename(c.id)}
          >
            {c.pinned === true && (
              <span className="history-pin">
                <PinIcon size={11} />
              </span>
            )}
            <span className="history-title" dir="auto" data-quiet={quiet ? 'true' : 'false'}>
              {naming ? 'Naming…' : (note ?? title)}
            </span>
            {(generating || naming) && (
              <BouncingDots className="history-busy" title={naming ? 'Asking the model for a name' : 'Still generating a reply'} />
            )}
          </button>
          <ChatRowMenu
            pinned={c.pinned === true}
            naming={naming}
            onRename={() => onStartRename(c.id)}
            onNameWithAi={onNameWithAi ? () => onNameWithAi(c.id) : undefined}
            onTogglePin={() => onTogglePin(c.id)}
            onDelete={() => onDelete(c.id)}
          />
        </div>
      )}
    </>
  )
})

/**
 * The title being edited. Enter commits the text as typed, Escape closes
 * without change, leaving the field commits a non-blank text. Exactly one
 * of the two ends happens: a blur after Enter or Escape changes nothing.
 */
export function RenameField({
  initial,
  onCommit,
  onCancel,
}: {
  initial: string
  onCommit: (text: string) => void
  onCancel: () => void
}) {
  const [text, setText] = useState(initial)
  const ended = useRef(false)
  const end = (commit: boolean, value: string) => {
    if (ended.current) return
    ended.current = true
    if (commit) onCommit(value)
    else onCancel()
  }
  return (
    <input
      className="history-rename"
      aria-label="Chat title"
      dir="auto"
      value={text}
      autoFocus
      onFocus={(e) => e.currentTarget.select()}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault()
          end(true, text)
        } else if (e.key === 'Escape') {
          consumeEscape(e)
          end(false, text)
        }
      }}
      onBlur={() => end(text.trim() !== '', text)}
    />
  )
}

function ChatRowMenu({
  pinned,
  naming,
  onRename,
  onNameWithAi,
  onTogglePin,
  onDelete,
}: {
  pinned: boolean
  naming: boolean
  onRename: () => void
  onNameWithAi?: () => void
  onTogglePin: () => void
  onDelete: () => void
}) {
  const [open, setOpen] = useState(false)
  const ref = useRef<HTMLDivElement>(null)
  const close = useCallback(() => setOpen(false), [])
  useDismiss(open, ref, close)
  const choose = (action: () => void) => () => {
    setOpen(false)
    action()
  }
  return (
    <div className="row-menu" data-open={open ? 'true' : 'false'} ref={ref}>
      <button
        type="button"
        className="history-more"
        aria-label="Chat options"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        ⋯
      </button>
      {open && (
        <div className="popover row-popover" role="menu">
          <MenuItem icon={<PencilIcon size={13} />} label="Rename" onClick={choose(onRename)} />
          {onNameWithAi && (
            <MenuItem icon={<SparkleIcon size={13} />} label="Name with AI" disabled={naming} onClick={choose(onNameWithAi)} />
          )}
          <MenuItem icon={<PinIcon size={13} />} label={pinned ? 'Unpin' : 'Pin'} onClick={choose(onTogglePin)} />
          <div className="popover-sep" role="separator" />
          <MenuItem icon={<TrashIcon size={13} />} label="Delete" danger onClick={choose(onDelete)} />
        </div>
      )}
    </div>
  )
}

function MenuItem({
  icon,
  label,
  danger = false,
  disabled = false,
  onClick,
}: {
  icon: ReactNode
  label: string
  danger?: boolean
  disabled?: boolean
  onClick: () => void
}) {
  return (
    <button type="button" role="menuitem" className={danger ? 'popover-item danger' : 'popover-item'} disabled={disabled} onClick={onClick}>
      <span className="popover-item-name">
        {icon}
        {label}
      </span>
    </button>
  )
}

export function NavButton({
  icon,
  label,
  active,
  kbd,
  onClick,
}: {
  icon: ReactNode
  label: string
  active: boolean
  kbd?: string[]
  onClick: () => void
}) {
  return (
    <button type="button" className="nav-item" data-active={active ? 'true' : 'false'} onClick={onClick}>
      <span className="nav-item-label">
        {icon}
        {label}
      </span>
      {kbd && <span className="kbd">{kbd.join(' ')}</span>}
    </button>
  )
}
