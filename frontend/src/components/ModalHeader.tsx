import { CloseIcon } from "./icons";

// A dialog's heading with its close button, which stays on the heading's first row when a long
// heading wraps.
export function ModalHeader({ title, closeLabel, onClose }: { title: string; closeLabel: string; onClose: () => void }) {
  return (
    <div className="modal-header">
      <h2 className="modal-title">{title}</h2>
      <button type="button" className="icon-btn" aria-label={closeLabel} title={closeLabel} onClick={onClose}>
        <CloseIcon size={18} />
      </button>
    </div>
  );
}
